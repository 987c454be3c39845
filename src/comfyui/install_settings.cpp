#include "comfyui/install_settings.hpp"

#include <mutex>
#include <utility>

namespace vantorel::comfyui {

namespace {

std::mutex settings_mutex;

std::shared_ptr<const ComfyUiInstallSettings>& settings_slot() {
    static std::shared_ptr<const ComfyUiInstallSettings> settings = std::make_shared<const ComfyUiInstallSettings>();
    return settings;
}

struct FlavourRow {
    ComfyUiPortableVariant variant;
    std::string_view label;
    std::string PytorchPackageIndexes::*index;
};

constexpr FlavourRow flavour_rows[] = {
    {ComfyUiPortableVariant::Nvidia, "CUDA 12.8", &PytorchPackageIndexes::cuda128},
    {ComfyUiPortableVariant::NvidiaCu126, "CUDA 12.6", &PytorchPackageIndexes::cuda126},
    {ComfyUiPortableVariant::Amd, "ROCm", &PytorchPackageIndexes::rocm},
    {ComfyUiPortableVariant::Intel, "Intel XPU", &PytorchPackageIndexes::xpu},
    {ComfyUiPortableVariant::Cpu, "CPU", &PytorchPackageIndexes::cpu},
};

}  // namespace

std::shared_ptr<const ComfyUiInstallSettings> comfyui_install_settings() {
    std::lock_guard lock(settings_mutex);
    return settings_slot();
}

ScopedComfyUiInstallSettings::ScopedComfyUiInstallSettings(ComfyUiInstallSettings settings) {
    std::lock_guard lock(settings_mutex);
    previous_ = std::exchange(settings_slot(), std::make_shared<const ComfyUiInstallSettings>(std::move(settings)));
}

ScopedComfyUiInstallSettings::~ScopedComfyUiInstallSettings() {
    std::lock_guard lock(settings_mutex);
    settings_slot() = std::move(previous_);
}

PytorchFlavour pytorch_flavour(ComfyUiPortableVariant variant, const ComfyUiInstallSettings& settings) {
    for (const auto& row : flavour_rows)
        if (row.variant == variant)
            return PytorchFlavour{row.variant, row.label, {"torch", "torchvision", "torchaudio"},
                                  settings.pytorch_indexes.*(row.index)};
    return PytorchFlavour{variant, "CPU", {"torch", "torchvision", "torchaudio"}, settings.pytorch_indexes.cpu};
}

}  // namespace vantorel::comfyui
