// An MCP client on the official SDK, run by the control UI test against the running shell:
// node mcp_client.mjs <url> <token>. Prints one JSON object with what it saw.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StreamableHTTPClientTransport} from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const auth = {Authorization: `Bearer ${token}`};

async function connect(headers) {
  const client = new Client({name: 'orvane-test-client', version: '1.0.0'});
  const transport = new StreamableHTTPClientTransport(new URL(url), {requestInit: {headers}});
  await client.connect(transport);
  return {client, transport};
}

const codeOf = (e) => (e && e.code !== undefined ? e.code : String(e));
const seen = {};

try {
  await connect({Authorization: 'Bearer not-the-token'});
  seen.wrongToken = 'connected';
} catch (e) {
  seen.wrongToken = codeOf(e);
}

const first = await connect(auth);
seen.session = first.transport.sessionId;
seen.server = first.client.getServerVersion();
seen.tools = (await first.client.listTools()).tools.map((t) => t.name);
seen.call = await first.client.callTool({name: 'echo', arguments: {text: 'hello'}});

const ended = await fetch(url, {method: 'DELETE', headers: {...auth, 'Mcp-Session-Id': seen.session}});
seen.deleted = ended.status;
try {
  await first.client.listTools();
  seen.afterDelete = 'answered';
} catch (e) {
  seen.afterDelete = codeOf(e);
}
await first.client.close();

const second = await connect(auth);
seen.secondSession = second.transport.sessionId;
seen.secondCall = await second.client.callTool({name: 'echo', arguments: {text: 'again'}});
await second.client.close();

process.stdout.write(JSON.stringify(seen));
