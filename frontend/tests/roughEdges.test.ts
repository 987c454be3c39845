import { describe, expect, it } from "vitest";
import { extensionOf } from "../src/views/ImportDialog";
import { systemPackaged } from "../src/views/tools/Plugins";
import { urlPort } from "../src/views/comfyui/ComfyStatus";
import { queueMessage } from "../src/lib/renderQueue";

describe("small helpers of the walk-through's fixes", () => {
  it.each([
    ["/home/a/box.fbx", "FBX"],
    ["/home/a/box.obj", "OBJ"],
    ["/home/a/folder", ""],
    ["/home/a.d/README", ""],
    ["/home/a/.hidden", ""],
  ])("the extension of %s is %j", (path, ext) => expect(extensionOf(path)).toBe(ext));

  it.each([
    ["/usr/bin/blender", true],
    ["/bin/blender", true],
    ["/usr/local/bin/blender", false],
    ["/opt/blender-4.2/blender", false],
    ["/usr/bin/sub/blender", false],
  ])("%s is the package manager's: %s", (path, packaged) => expect(systemPackaged(path)).toBe(packaged));

  it.each([
    ["http://127.0.0.1:8188", "8188"],
    ["http://127.0.0.1:8188/", "8188"],
    ["http://localhost", ""],
    ["", ""],
  ])("the port of %j is %j", (url, port) => expect(urlPort(url)).toBe(port));

  it.each([
    ["VANTOREL_RENDER_ERROR: 找不到材质", "找不到材质"],
    ["Blender 渲染失败：VANTOREL_RENDER_ERROR: 没有网格", "Blender 渲染失败：没有网格"],
    ["Blender 渲染失败", "Blender 渲染失败"],
  ])("a queue message %j is shown as %j", (raw, shown) => expect(queueMessage(raw)).toBe(shown));
});
