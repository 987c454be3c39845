#include "extensions/extension_catalog.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/file_utils.hpp"

namespace vantorel::extensions {

VANTOREL_RECORD_TABLE(ExtensionModelSpec,
                      VANTOREL_FIELD(name, "name", Required),
                      VANTOREL_FIELD(label, "label", Defaulted),
                      VANTOREL_FIELD(bytes, "bytes", Defaulted),
                      VANTOREL_FIELD(sha256, "sha256", Defaulted),
                      VANTOREL_FIELD(download_page_url, "downloadPageUrl", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionPackageSpec,
                      VANTOREL_FIELD(kind, "kind", Defaulted),
                      VANTOREL_FIELD(directory, "directory", Required),
                      VANTOREL_FIELD(launch, "launch", Required),
                      VANTOREL_FIELD(cli, "cli", Defaulted),
                      VANTOREL_FIELD(requires_dotnet_desktop, "requiresDotnetDesktop", Defaulted),
                      VANTOREL_FIELD(dotnet_download_page_url, "dotnetDownloadPageUrl", Defaulted),
                      VANTOREL_FIELD(models, "models", Defaulted),
                      VANTOREL_FIELD(web_ui_url, "webUiUrl", Defaulted),
                      VANTOREL_FIELD(requirements, "requirements", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionDownloadEntry,
                      VANTOREL_FIELD(id, "id", Required),
                      VANTOREL_FIELD(kind, "kind", Required),
                      VANTOREL_FIELD(version, "version", Defaulted),
                      VANTOREL_FIELD(source_url, "sourceUrl", Required),
                      VANTOREL_FIELD(asset_name, "assetName", Required),
                      VANTOREL_FIELD(file_name, "fileName", Required),
                      VANTOREL_FIELD(target_relative_dir, "targetRelativeDir", Required),
                      VANTOREL_FIELD(bytes, "bytes", Defaulted),
                      VANTOREL_FIELD(installed_bytes, "installedBytes", Defaulted),
                      VANTOREL_FIELD(sha256, "sha256", Defaulted),
                      VANTOREL_FIELD(dependencies, "dependencies", Defaulted),
                      VANTOREL_FIELD(checksum_url, "checksumUrl", Defaulted, OmitWhenEmpty))

VANTOREL_RECORD_TABLE(ExtensionLinuxBuild,
                      VANTOREL_FIELD(available, "available", Defaulted),
                      VANTOREL_FIELD(kind, "kind", Defaulted),
                      VANTOREL_FIELD(launch, "launch", Defaulted),
                      VANTOREL_FIELD(downloads, "downloads", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionCatalogEntry,
                      VANTOREL_FIELD(id, "id", Required),
                      VANTOREL_FIELD(name, "name", Required),
                      VANTOREL_FIELD(summary, "summary", Required),
                      VANTOREL_FIELD(version, "version", Required),
                      VANTOREL_FIELD(kind, "kind", Required),
                      VANTOREL_FIELD(official_url, "officialUrl", Required),
                      VANTOREL_FIELD(download_page_url, "downloadPageUrl", Defaulted),
                      VANTOREL_FIELD(install, "install", Defaulted),
                      VANTOREL_FIELD(data_directories, "dataDirectories", Defaulted),
                      VANTOREL_FIELD(downloads, "downloads", Defaulted),
                      VANTOREL_FIELD(linux_build, "linux", Defaulted, WriteNever),
                      VANTOREL_FIELD(available, "available", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionCatalog,
                      VANTOREL_FIELD(version, "version", Required),
                      VANTOREL_FIELD(extensions, "extensions", Required))

namespace {

// One entry per tool, in the order the extension page lists them. Each installable entry carries
// a "linux" column: the x86-64 Linux build its project publishes (kind, launch, downloads, and
// the checksum file published beside the asset where there is one), or "available": false where
// the project publishes none (whisper.cpp, HandBrake, SumatraPDF and GPT-SoVITS).
constexpr std::string_view catalog_document = R"json({
  "version": 1,
  "extensions": [
    {
      "id": "comfyui",
      "name": "ComfyUI",
      "summary": "开源的节点式创作环境，可用官方发布的便携版在本机安装和运行。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/Comfy-Org/ComfyUI",
      "downloadPageUrl": "",
      "install": null,
      "dataDirectories": [
        "models",
        "custom_nodes",
        "input",
        "output",
        "workflows"
      ],
      "downloads": [
        {
          "id": "comfyui-portable-nvidia",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_nvidia.7z",
          "fileName": "ComfyUI_windows_portable_nvidia.7z",
          "targetRelativeDir": "",
          "bytes": 1500000000,
          "installedBytes": 4200000000,
          "sha256": null,
          "dependencies": []
        },
        {
          "id": "comfyui-portable-nvidia-cu126",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_nvidia_cu126.7z",
          "fileName": "ComfyUI_windows_portable_nvidia_cu126.7z",
          "targetRelativeDir": "",
          "bytes": 1600000000,
          "installedBytes": 4500000000,
          "sha256": null,
          "dependencies": []
        },
        {
          "id": "comfyui-portable-amd",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_amd.7z",
          "fileName": "ComfyUI_windows_portable_amd.7z",
          "targetRelativeDir": "",
          "bytes": 1400000000,
          "installedBytes": 4000000000,
          "sha256": null,
          "dependencies": []
        },
        {
          "id": "comfyui-portable-intel",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_intel.7z",
          "fileName": "ComfyUI_windows_portable_intel.7z",
          "targetRelativeDir": "",
          "bytes": 1300000000,
          "installedBytes": 3800000000,
          "sha256": null,
          "dependencies": []
        }
      ]
    },
    {
      "id": "yt-dlp",
      "name": "yt-dlp",
      "summary": "下载视频与音频做参考，支持大量视频站点，命令行工具。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/yt-dlp/yt-dlp",
      "downloadPageUrl": "https://github.com/yt-dlp/yt-dlp/releases/latest",
      "install": {
        "kind": "auto",
        "directory": "yt-dlp",
        "launch": "yt-dlp.exe",
        "cli": true,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "",
        "requirements": []
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "yt-dlp-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/yt-dlp/yt-dlp/releases/latest",
          "assetName": "yt-dlp.exe",
          "fileName": "yt-dlp.exe",
          "targetRelativeDir": "",
          "bytes": 17840399,
          "installedBytes": 17840399,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "kind": "single-executable",
        "launch": "yt-dlp",
        "downloads": [
          {
            "id": "yt-dlp-linux",
            "kind": "app",
            "version": "",
            "sourceUrl": "https://github.com/yt-dlp/yt-dlp/releases/latest",
            "assetName": "yt-dlp_linux",
            "fileName": "yt-dlp_linux",
            "targetRelativeDir": "",
            "bytes": 0,
            "installedBytes": 0,
            "sha256": null,
            "dependencies": [],
            "checksumUrl": "https://github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS"
          }
        ]
      }
    },
    {
      "id": "gallery-dl",
      "name": "gallery-dl",
      "summary": "批量下载图片与画廊做参考，命令行工具。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/mikf/gallery-dl",
      "downloadPageUrl": "https://github.com/mikf/gallery-dl/releases/latest",
      "install": {
        "kind": "auto",
        "directory": "gallery-dl",
        "launch": "gallery-dl.exe",
        "cli": true,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "",
        "requirements": []
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "gallery-dl-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/mikf/gallery-dl",
          "assetName": "gallery-dl.exe",
          "fileName": "gallery-dl.exe",
          "targetRelativeDir": "",
          "bytes": 22568934,
          "installedBytes": 22568934,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "kind": "single-executable",
        "launch": "gallery-dl",
        "downloads": [
          {
            "id": "gallery-dl-linux",
            "kind": "app",
            "version": "",
            "sourceUrl": "https://codeberg.org/mikf/gallery-dl/releases",
            "assetName": "gallery-dl.bin",
            "fileName": "gallery-dl.bin",
            "targetRelativeDir": "",
            "bytes": 0,
            "installedBytes": 0,
            "sha256": null,
            "dependencies": []
          }
        ]
      }
    },
    {
      "id": "whisper-cpp",
      "name": "whisper.cpp",
      "summary": "本地语音转文字与字幕生成，命令行工具，需要另外下载模型。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/ggml-org/whisper.cpp",
      "downloadPageUrl": "https://github.com/ggml-org/whisper.cpp/releases",
      "install": {
        "kind": "archive",
        "directory": "whisper.cpp",
        "launch": "whisper-cli.exe",
        "cli": true,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [
          {
            "name": "ggml-base.bin",
            "label": "base · 141 MB · 速度快，适合英文",
            "bytes": 147951465,
            "sha256": "",
            "downloadPageUrl": "https://huggingface.co/ggerganov/whisper.cpp/blob/main/ggml-base.bin"
          },
          {
            "name": "ggml-small.bin",
            "label": "small · 465 MB · 中文更准",
            "bytes": 487601967,
            "sha256": "",
            "downloadPageUrl": "https://huggingface.co/ggerganov/whisper.cpp/blob/main/ggml-small.bin"
          }
        ],
        "webUiUrl": "",
        "requirements": [
          "需要另外下载 ggml 模型，安装后放进卡片的模型目录"
        ]
      },
      "dataDirectories": [
        "models"
      ],
      "downloads": [
        {
          "id": "whisper-cpp-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/ggml-org/whisper.cpp/releases",
          "assetName": "whisper-bin-x64.zip",
          "fileName": "whisper-bin-x64.zip",
          "targetRelativeDir": "",
          "bytes": 8928640,
          "installedBytes": 23200000,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "available": false
      }
    },
    {
      "id": "blockbench",
      "name": "Blockbench",
      "summary": "体素与低模建模工具，可导出模型用于后续细化。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/JannisX11/blockbench",
      "downloadPageUrl": "https://github.com/JannisX11/blockbench/releases/latest",
      "install": {
        "kind": "single-executable",
        "directory": "Blockbench",
        "launch": "Blockbench.exe",
        "cli": false,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "",
        "requirements": []
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "blockbench-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/JannisX11/blockbench/releases/latest",
          "assetName": "Blockbench_5.2.2_portable.exe",
          "fileName": "Blockbench_5.2.2_portable.exe",
          "targetRelativeDir": "",
          "bytes": 105436440,
          "installedBytes": 105436440,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "kind": "single-executable",
        "launch": "Blockbench.AppImage",
        "downloads": [
          {
            "id": "blockbench-linux",
            "kind": "app",
            "version": "",
            "sourceUrl": "https://github.com/JannisX11/blockbench/releases/latest",
            "assetName": "Blockbench_5.2.2.AppImage",
            "fileName": "Blockbench_5.2.2.AppImage",
            "targetRelativeDir": "",
            "bytes": 0,
            "installedBytes": 0,
            "sha256": null,
            "dependencies": []
          }
        ]
      }
    },
    {
      "id": "handbrake",
      "name": "HandBrake",
      "summary": "视频转码与压缩，需要系统安装 .NET 桌面运行时。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/HandBrake/HandBrake",
      "downloadPageUrl": "https://github.com/HandBrake/HandBrake/releases/latest",
      "install": {
        "kind": "archive",
        "directory": "HandBrake",
        "launch": "HandBrake.exe",
        "cli": false,
        "requiresDotnetDesktop": "10.0",
        "dotnetDownloadPageUrl": "https://dotnet.microsoft.com/download/dotnet/10.0",
        "models": [],
        "webUiUrl": "",
        "requirements": [
          ".NET 桌面运行时 10.0（可用下方按钮下载）"
        ]
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "handbrake-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/HandBrake/HandBrake/releases/latest",
          "assetName": "HandBrake-1.11.2-x86_64-Win_GUI.zip",
          "fileName": "HandBrake-1.11.2-x86_64-Win_GUI.zip",
          "targetRelativeDir": "",
          "bytes": 34937681,
          "installedBytes": 111300000,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "available": false
      }
    },
    {
      "id": "awesomebump",
      "name": "AwesomeBump",
      "summary": "从一张图片生成法线、高度、环境光遮蔽等贴图，快速给模型加表面细节。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/kmkolasinski/AwesomeBump",
      "downloadPageUrl": "https://github.com/kmkolasinski/AwesomeBump/releases",
      "install": {
        "kind": "archive",
        "directory": "AwesomeBump",
        "launch": "AwesomeBump.exe",
        "cli": false,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "",
        "requirements": [
          "需要显卡支持 OpenGL 3.3"
        ]
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "awesomebump-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/kmkolasinski/AwesomeBump/releases",
          "assetName": "AwesomeBumpV5.1Bin32x64Win7.zip",
          "fileName": "AwesomeBumpV5.1Bin32x64Win7.zip",
          "targetRelativeDir": "",
          "bytes": 36317770,
          "installedBytes": 72850480,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "kind": "archive",
        "launch": "RunAwesomeBump.sh",
        "downloads": [
          {
            "id": "awesomebump-linux",
            "kind": "app",
            "version": "",
            "sourceUrl": "https://github.com/kmkolasinski/AwesomeBump/releases/tag/Linuxv5.0",
            "assetName": "AwesomeBumpV5.Bin64Linux.tar.gz",
            "fileName": "AwesomeBumpV5.Bin64Linux.tar.gz",
            "targetRelativeDir": "",
            "bytes": 0,
            "installedBytes": 0,
            "sha256": null,
            "dependencies": []
          }
        ]
      }
    },
    {
      "id": "material-maker",
      "name": "Material Maker",
      "summary": "用节点拼出砖墙、木纹、锈迹等材质，导出基础色、法线、粗糙度等整套贴图。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/RodZill4/material-maker",
      "downloadPageUrl": "https://github.com/RodZill4/material-maker/releases",
      "install": {
        "kind": "archive",
        "directory": "Material Maker",
        "launch": "material_maker.exe",
        "cli": false,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "",
        "requirements": []
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "material-maker-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/RodZill4/material-maker/releases",
          "assetName": "material_maker_1_7_windows.zip",
          "fileName": "material_maker_1_7_windows.zip",
          "targetRelativeDir": "",
          "bytes": 109821136,
          "installedBytes": 206761146,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "kind": "archive",
        "launch": "material_maker.x86_64",
        "downloads": [
          {
            "id": "material-maker-linux",
            "kind": "app",
            "version": "",
            "sourceUrl": "https://github.com/RodZill4/material-maker/releases/tag/1.7",
            "assetName": "material_maker_1_7_linux.tar.gz",
            "fileName": "material_maker_1_7_linux.tar.gz",
            "targetRelativeDir": "",
            "bytes": 0,
            "installedBytes": 0,
            "sha256": null,
            "dependencies": []
          }
        ]
      }
    },
    {
      "id": "sumatrapdf",
      "name": "SumatraPDF",
      "summary": "轻量 PDF、电子书和漫画阅读器，打开大文件也很快。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/sumatrapdfreader/sumatrapdf",
      "downloadPageUrl": "https://github.com/sumatrapdfreader/sumatrapdf/releases/tag/3.6.1rel",
      "install": {
        "kind": "single-executable",
        "directory": "SumatraPDF",
        "launch": "SumatraPDF.exe",
        "cli": false,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "",
        "requirements": []
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "sumatrapdf-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/sumatrapdfreader/sumatrapdf/releases/tag/3.6.1rel",
          "assetName": "SumatraPDF-3.6.1-64.zip",
          "fileName": "SumatraPDF.exe",
          "targetRelativeDir": "",
          "bytes": 20292984,
          "installedBytes": 20292984,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "available": false
      }
    },
    {
      "id": "typst",
      "name": "Typst",
      "summary": "现代排版工具，写报告和带公式的文档，一条命令导出 PDF，命令行工具。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/typst/typst",
      "downloadPageUrl": "https://github.com/typst/typst/releases",
      "install": {
        "kind": "archive",
        "directory": "Typst",
        "launch": "typst.exe",
        "cli": true,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "",
        "requirements": [
          "命令行工具，面板里选择 .typ 文件即可导出 PDF"
        ]
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "typst-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/typst/typst/releases",
          "assetName": "typst-x86_64-pc-windows-msvc.zip",
          "fileName": "typst-x86_64-pc-windows-msvc.zip",
          "targetRelativeDir": "",
          "bytes": 22463684,
          "installedBytes": 52530473,
          "sha256": null,
          "dependencies": []
        }
      ],
      "linux": {
        "kind": "archive",
        "launch": "typst",
        "downloads": [
          {
            "id": "typst-linux",
            "kind": "app",
            "version": "",
            "sourceUrl": "https://github.com/typst/typst/releases",
            "assetName": "typst-x86_64-unknown-linux-musl.tar.xz",
            "fileName": "typst-x86_64-unknown-linux-musl.tar.xz",
            "targetRelativeDir": "",
            "bytes": 0,
            "installedBytes": 0,
            "sha256": null,
            "dependencies": []
          }
        ]
      }
    },
    {
      "id": "gpt-sovits",
      "name": "GPT-SoVITS",
      "summary": "用几秒参考音频克隆音色，把文字转成指定声音的语音，浏览器界面操作，需要 NVIDIA 显卡。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/RVC-Boss/GPT-SoVITS",
      "downloadPageUrl": "https://huggingface.co/lj1995/GPT-SoVITS-windows-package/tree/main",
      "install": {
        "kind": "archive",
        "directory": "GPT-SoVITS",
        "launch": "go-webui.bat",
        "cli": false,
        "requiresDotnetDesktop": "",
        "dotnetDownloadPageUrl": "",
        "models": [],
        "webUiUrl": "http://127.0.0.1:9874",
        "requirements": [
          "需要 NVIDIA 显卡，建议 6 GB 以上显存",
          "安装过程需要约 20 GB 可用空间",
          "首次启动加载模型约 1~3 分钟",
          "启动后用浏览器打开界面，关闭控制台窗口即停止"
        ]
      },
      "dataDirectories": [],
      "downloads": [
        {
          "id": "gpt-sovits-windows",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://huggingface.co/lj1995/GPT-SoVITS-windows-package/tree/main",
          "assetName": "GPT-SoVITS-v4-20250529.7z",
          "fileName": "GPT-SoVITS-v4-20250529.7z",
          "targetRelativeDir": "",
          "bytes": 7493794100,
          "installedBytes": 13391573606,
          "sha256": null,
          "dependencies": [
            "nvidia-gpu"
          ]
        }
      ],
      "linux": {
        "available": false
      }
    }
  ]
}
)json";

// The main code-hosting service's web, API and raw-file hosts, a second code-hosting service's
// web host and the model-hosting service's web host.
constexpr std::array<std::string_view, 5> release_hosts{"github.com", "api.github.com", "raw.githubusercontent.com",
                                                        "codeberg.org", "huggingface.co"};

std::mutex document_mutex;
std::shared_ptr<const std::string>& document_override() {
    static std::shared_ptr<const std::string> slot;
    return slot;
}

bool is_official_source(std::string_view source_url) {
    const std::string_view url = base::trim_unicode_whitespace(source_url);
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    const std::string_view rest = url.substr(scheme.size());
    for (const auto host : release_hosts) {
        if (rest.starts_with(host) && rest.size() > host.size() && rest[host.size()] == '/') return true;
    }
    return false;
}

bool is_complete_install_spec(const ExtensionPackageSpec& spec) {
    if (base::trim_unicode_whitespace(spec.directory).empty() || base::trim_unicode_whitespace(spec.launch).empty())
        return false;
    if (spec.directory.find_first_of("/\\") != std::string::npos) return false;
    const std::string_view kind = base::trim_unicode_whitespace(spec.kind);
    return kind.empty() || kind == "auto" || kind == "archive" || kind == "single-executable";
}

std::expected<void, std::string> check_catalog(const ExtensionCatalog& catalog) {
    if (catalog.version != 1 || catalog.extensions.empty()) return std::unexpected(std::string("扩展目录缺少可用条目。"));
    std::vector<std::string_view> seen_ids;
    for (const auto& entry : catalog.extensions) {
        const std::string_view id = base::trim_unicode_whitespace(entry.id);
        if (id.empty() || std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end())
            return std::unexpected(std::string("扩展目录包含重复或无效的标识。"));
        seen_ids.push_back(id);
        const bool has_app = std::any_of(entry.downloads.begin(), entry.downloads.end(),
                                         [](const ExtensionDownloadEntry& download) { return download.kind == "app"; });
        if (!has_app) return std::unexpected(std::string("扩展目录缺少本体下载条目。"));
        for (const auto& download : entry.downloads) {
            if (!is_official_source(download.source_url) ||
                (!download.checksum_url.empty() && !is_official_source(download.checksum_url)))
                return std::unexpected(std::string("扩展目录包含非官方下载来源。"));
        }
        if (entry.install && !is_complete_install_spec(*entry.install))
            return std::unexpected(std::string("扩展信息不完整，请稍后重试。"));
    }
    return {};
}

}  // namespace

std::span<const std::string_view> allowed_release_hosts() { return release_hosts; }

std::string_view embedded_extension_catalog() { return catalog_document; }

void choose_linux_builds(ExtensionCatalog& catalog) {
    for (auto& entry : catalog.extensions) {
        auto build = std::exchange(entry.linux_build, std::nullopt);
        entry.available = true;
        if (!build || !entry.install) continue;
        if (!build->available) {
            entry.available = false;
            continue;
        }
        entry.install->kind = std::move(build->kind);
        entry.install->launch = std::move(build->launch);
        entry.downloads = std::move(build->downloads);
    }
}

std::expected<ExtensionCatalog, std::string> load_extension_catalog() {
    std::shared_ptr<const std::string> replaced;
    {
        std::lock_guard lock(document_mutex);
        replaced = document_override();
    }
    auto catalog = json::from_text<ExtensionCatalog>(replaced ? std::string_view(*replaced) : catalog_document);
    if (!catalog) return std::unexpected("扩展目录格式无效：" + catalog.error());
    choose_linux_builds(*catalog);
    if (auto checked = check_catalog(*catalog); !checked) return std::unexpected(std::move(checked.error()));
    return std::move(*catalog);
}

std::expected<InstallableCatalogEntry, std::string> find_installable_catalog_entry(std::string_view extension_id) {
    auto catalog = load_extension_catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto found = std::ranges::find(catalog->extensions, extension_id, &ExtensionCatalogEntry::id);
    if (found == catalog->extensions.end()) return std::unexpected(std::string(catalog_entry_missing_message));
    if (!found->install) return std::unexpected(std::string(not_installable_message));
    if (!found->available) return std::unexpected(std::string(no_linux_build_message));
    ExtensionPackageSpec install = *found->install;
    return InstallableCatalogEntry{std::move(*found), std::move(install)};
}

ScopedExtensionCatalogForTest::ScopedExtensionCatalogForTest(std::string document) {
    std::lock_guard lock(document_mutex);
    previous_ = std::exchange(document_override(), std::make_shared<const std::string>(std::move(document)));
}

ScopedExtensionCatalogForTest::~ScopedExtensionCatalogForTest() {
    std::lock_guard lock(document_mutex);
    document_override() = std::move(previous_);
}

}  // namespace vantorel::extensions
