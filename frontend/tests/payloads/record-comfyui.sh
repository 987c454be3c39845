#!/usr/bin/env bash
# Records the ComfyUI, tool-extension and plug-in answers of the program into this folder, with
# build/bin/vantorel-invoke against the fake ComfyUI (build/tests/fake_comfyui) on 127.0.0.1, in a
# throw-away HOME. Run from the repository root after a build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
invoke="$repo/build/bin/vantorel-invoke"
fake="$repo/build/tests/fake_comfyui"
sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox/home" XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data" XDG_CACHE_HOME="$sandbox/cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

root="$sandbox/ComfyUI"
mkdir -p "$root/.venv/bin" "$root/models/checkpoints" "$root/custom_nodes" "$root/input" "$root/output" "$root/user/default/workflows"
echo "# fake ComfyUI" > "$root/main.py"
cp "$here/comfyui-fixture/text_to_image.json" "$root/user/default/workflows/"
echo '{"nodes": [], "links": []}' > "$root/user/default/workflows/canvas.json"
: > "$root/models/checkpoints/sd15.safetensors"
mkdir -p "$root/custom_nodes/ComfyUI-Manager"
python3 - "$root" "$here" <<'PY'
import base64, json, sys
root, here = sys.argv[1], sys.argv[2]
png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGM4EaVBEmIY1TCqYfhqAACQtkoQSP1gsgAAAABJRU5ErkJggg==")
open(f"{root}/input/reference.png", "wb").write(png)
open(f"{root}/output/vantorel_00001_.png", "wb").write(png)
config = {
  "stats": "both",
  "answers": {"GET /object_info": json.load(open(f"{here}/comfyui-fixture/object_info.json"))},
  "record": f"{root}/server.json",
  "history": {"fake-prompt-1": {"status": {"status_str": "success", "completed": True},
              "outputs": {"9": {"images": [{"filename": "vantorel_00001_.png", "subfolder": "", "type": "output"}]}}}},
}
json.dump(config, open(f"{root}/.venv/bin/python.fake.json", "w"))
del config["record"]
config["refusals"] = {"POST /prompt": {"status": 400, "body": json.dumps({"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation", "details": ""}, "node_errors": {"3": {"class_type": "KSampler", "errors": [{"type": "value_not_in_list", "message": "Value not in list", "details": "sampler_name: 'x' not in ['euler']"}]}}})}}
json.dump(config, open(f"{root}/refusing.fake.json", "w"))
PY
printf '#!/bin/sh\nexec "%s" --fake-config "%s" "$@"\n' "$fake" "$root/.venv/bin/python.fake.json" > "$root/.venv/bin/python"
chmod +x "$root/.venv/bin/python"

record() { # name command args
  "$invoke" "$2" "$3" > "$here/$1.json" || true
  echo "recorded $1"
}
workflow="$root/user/default/workflows/text_to_image.json"
wf() { python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1], **json.loads(sys.argv[2])}))' "$workflow" "${1:-{\}}"; }

record get_comfyui_status.unconfigured get_comfyui_status '{}'
record select_comfyui_root_path select_comfyui_root_path "{\"rootDirectory\": \"$root\", \"port\": $port}"
record get_comfyui_installation get_comfyui_installation '{}'
# vantorel-invoke ends with its process: the server it starts lives on as a foreign one.
record start_comfyui start_comfyui '{}'
for _ in $(seq 50); do
  "$invoke" get_comfyui_status '{}' | grep -q '"phase":"running"' && break
  sleep 0.2
done
record get_comfyui_status.running get_comfyui_status '{}'
record stop_comfyui.foreign stop_comfyui '{}'
record list_comfyui_resources list_comfyui_resources '{}'
record scan_comfyui_local_resources scan_comfyui_local_resources '{"limit": 3}'
record scan_comfyui_local_resources.expired scan_comfyui_local_resources '{"cursor": "comfy-1-1", "limit": 3}'
record get_comfyui_application_inputs get_comfyui_application_inputs "$(wf)"
record detect_missing_custom_nodes detect_missing_custom_nodes "$(wf)"
record preflight_comfyui_workflow preflight_comfyui_workflow "$(wf '{"overrides": []}')"
record detect_missing_workflow_inputs detect_missing_workflow_inputs "$(wf)"
record analyze_comfyui_workflow_dependencies analyze_comfyui_workflow_dependencies "$(wf)"
record run_comfyui_workflow run_comfyui_workflow "$(wf '{"overrides": [{"nodeId": "6", "inputName": "text", "value": "a stone table"}], "clientId": "vantorel-page-1"}')"
record get_comfyui_workflow_task.completed get_comfyui_workflow_task '{"promptId": "fake-prompt-1"}'
record get_comfyui_workflow_task.stopped get_comfyui_workflow_task '{"promptId": "other-prompt"}'
record cancel_comfyui_workflow_task cancel_comfyui_workflow_task '{"promptId": "other-prompt"}'
record get_extension_catalog get_extension_catalog '{}'
record get_tool_extension_states get_tool_extension_states '{}'
record get_comfyui_extension_state get_comfyui_extension_state '{}'
record check_dotnet_desktop_runtime check_dotnet_desktop_runtime '{"requiredMajor": 10}'
# The same workflow refused by a server that rejects the prompt.
kill "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$root/server.json")"
sleep 0.5
"$fake" --fake-config "$root/refusing.fake.json" --listen 127.0.0.1 --port "$port" &
server=$!
for _ in $(seq 50); do "$invoke" get_comfyui_status '{}' | grep -q '"phase":"running"' && break; sleep 0.2; done
record run_comfyui_workflow.refused run_comfyui_workflow "$(wf '{"overrides": [], "clientId": "vantorel-page-1"}')"
kill "$server"
# The sandbox paths are replaced by fixed ones, so the payloads do not change between recordings.
sed -i "s#$sandbox#/fixture#g; s#:$port#:8188#g; s#\"port\":$port#\"port\":8188#g" "$here"/*.json
