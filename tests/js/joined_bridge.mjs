// The bridge script as pages get it: joined from its parts by the build (ctest names the file in
// QM_BRIDGE_JS; run by hand, the one in build/ is taken).
import {readFileSync} from 'node:fs';

const path =
    process.env.QM_BRIDGE_JS ?? new URL('../../build/resources/bridge.js', import.meta.url);

export const bridgeSource = readFileSync(path, 'utf8');
