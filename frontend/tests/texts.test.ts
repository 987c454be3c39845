import { describe, expect, it } from "vitest";
import { downloadWording, presentError, VOCABULARY, vocabularyLabel } from "../src/texts";

describe("record vocabulary", () => {
  it.each([
    ["assetType", "texture", "贴图"],
    ["assetType", "hdr", "HDR"],
    ["assetType", "model", "模型"],
    ["assetType", "material", "材质"],
    ["assetType", "resource", "资源"],
    ["assetType", "plugin", "插件"],
    ["assetType", "Model", "模型"],
    ["importMode", "copy", "复制"],
    ["importMode", "managed", "资料库内"],
    ["importMode", "link", "链接"],
    ["importStatus", "missing", "源文件丢失"],
    ["assetType", "something-new", "something-new"],
    ["assetType", "", ""],
  ])("%s %s is shown as %s", (field, value, label) => {
    expect(vocabularyLabel(field, value)).toBe(label);
  });

  it("labels every value in Chinese", () => {
    for (const table of Object.values(VOCABULARY))
      for (const label of Object.values(table)) expect(label).toMatch(/[\u4e00-\u9fff]|^HDR$/);
  });
});

describe("network failures", () => {
  it.each([
    ["检查更新失败：Could not resolve host: www.vantorel.com", "检查更新失败：找不到服务器（域名无法解析）", "Could not resolve host: www.vantorel.com"],
    ["无法解析模型下载主机：Name or service not known", "无法解析模型下载主机：找不到服务器（域名无法解析）", "Name or service not known"],
    ["登录失败：Couldn't connect to server", "登录失败：服务器拒绝连接", "Couldn't connect to server"],
    ["下载失败：Connection refused", "下载失败：服务器拒绝连接", "Connection refused"],
    ["下载失败：Operation timed out after 10001 milliseconds", "下载失败：连接超时", "Operation timed out after 10001 milliseconds"],
    ["同步失败：SSL certificate problem: unable to get local issuer certificate", "同步失败：安全连接（TLS）失败", "SSL certificate problem: unable to get local issuer certificate"],
    ["请求失败：Network is unreachable", "请求失败：网络不可用", "Network is unreachable"],
    ["Temporary failure in name resolution", "找不到服务器（域名无法解析）", "Temporary failure in name resolution"],
  ])("%s", (raw, text, details) => {
    expect(presentError(raw)).toStrictEqual({ text, details });
  });

  it.each([
    "重命名失败：名称不能包含 /",
    "文件不存在：/home/a/b.fbx",
    "导入失败：Permission denied",
  ])("leaves other messages as they are: %s", (raw) => {
    expect(presentError(raw)).toStrictEqual({ text: raw, details: null });
  });

  it("words a download by the thing downloaded", () => {
    expect(downloadWording("无法解析模型下载主机：x", "便携包")).toBe("无法解析便携包下载主机：x");
    expect(downloadWording("下载失败", "便携包")).toBe("下载失败");
  });
});
