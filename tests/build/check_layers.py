#!/usr/bin/env python3
"""Checks that each layer of src/ reaches the headers of the layers it may include and no others.

For one source of every layer it takes that source's own compile command from the build's
compile_commands.json and asks the compiler, with __has_include, which layers' headers the command
can reach. The rules are the ones src/README.md draws.

Usage: check_layers.py <source dir> <compile_commands.json>
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile

PURE = ["util", "live/msg", "live/session"]
FEATURES_ON_PLATFORM = ["files", "windows", "links", "protocol", "account", "updates", "control",
                        "carry", "live/page"]
FEATURES_ON_SOCKETS = ["net", "live/net"]
FEATURES = FEATURES_ON_PLATFORM + FEATURES_ON_SOCKETS
LAYERS = PURE + ["platform", "platform/webext", "commands"] + FEATURES + ["shell"]

# layer -> (what it must reach, what it must not reach); a layer absent from both is not judged
# (the features name the other features they use).
RULES = {
    "util": (["util"], [l for l in LAYERS if l != "util"]),
    "live/msg": (["live/msg", "util"], [l for l in LAYERS if l not in ("live/msg", "util")]),
    "live/session": (PURE, [l for l in LAYERS if l not in PURE]),
    "platform": (["platform", "util"],
                 ["live/msg", "live/session", "commands", "shell"] + FEATURES),
    "platform/webext": (["platform", "util"],
                        ["live/msg", "live/session", "commands", "shell"] + FEATURES),
    "commands": (["commands", "platform"] + PURE, ["shell"] + FEATURES),
    "net": (["net", "util"], ["live/msg", "live/session", "platform", "commands", "shell"] +
            [f for f in FEATURES if f != "net"]),
    "live/net": (["live/net", "net"] + PURE, ["platform", "commands", "shell"] +
                 [f for f in FEATURES if f not in ("net", "live/net")]),
    "shell": ([l for l in LAYERS if l != "platform/webext"], []),
}
for feature in FEATURES_ON_PLATFORM:
    RULES[feature] = ([feature, "commands", "platform"] + PURE, ["shell"])


def layer_of(source, src):
    rel = os.path.relpath(source, src)
    best = None
    for layer in LAYERS:
        if rel.startswith(layer + "/") and (best is None or len(layer) > len(best)):
            best = layer
    return best


def probe_header(src, layer):
    headers = sorted(f for f in os.listdir(os.path.join(src, layer)) if f.endswith(".h"))
    return f"{layer}/{headers[0]}" if headers else None


def preprocess_command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    kept, skip = [args[0]], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg in ("-MD", "-MMD") or arg == entry["file"]:
            pass
        else:
            kept.append(arg)
    return kept + ["-E", "-P", "-x", "c++", "-", "-o", "-"]


def reachable(entry, headers):
    probe = "".join(f'#if __has_include("{h}")\nreach {i}\n#endif\n'
                    for i, h in enumerate(headers))
    with tempfile.TemporaryDirectory() as empty:
        done = subprocess.run(preprocess_command(entry), input=probe, capture_output=True,
                              text=True, cwd=empty)
    if done.returncode != 0:
        sys.exit(f"probing {entry['file']} failed:\n{done.stderr}")
    found = {int(line.split()[1]) for line in done.stdout.splitlines()
             if line.startswith("reach ")}
    return {headers[i] for i in found}


def main():
    src = os.path.join(os.path.realpath(sys.argv[1]), "src")
    with open(sys.argv[2]) as f:
        entries = json.load(f)
    one_source = {}
    for entry in entries:
        layer = layer_of(os.path.realpath(entry["file"]), src)
        if layer and layer not in one_source:
            one_source[layer] = entry
    probes = {layer: probe_header(src, layer) for layer in LAYERS}
    headers = [h for h in probes.values() if h]
    faults = []
    for layer, (must, must_not) in RULES.items():
        if layer not in one_source:
            faults.append(f"{layer}: no source of it is built")
            continue
        reached = reachable(one_source[layer], headers)
        for other in must:
            if probes[other] and probes[other] not in reached:
                faults.append(f"{layer} cannot include {probes[other]}")
        for other in must_not:
            if probes[other] and probes[other] in reached:
                faults.append(f"{layer} can include {probes[other]}")
    if faults:
        sys.exit("layer rules broken:\n  " + "\n  ".join(faults))
    print(f"{len(RULES)} layers reach what they may and nothing else")


if __name__ == "__main__":
    main()
