/*
 * Turns a ComfyUI workflow, an object keyed by node id, into a flat list of form fields. The entry
 * point at the end reads the document, tries to obtain node definitions, converts a canvas layout
 * when it has them, and passes a checked workflow to the builder. The builder finds the nodes that
 * lead to an output, then describes their inputs as media files or plain parameters. For a
 * parameter, a rule chosen mostly by name supplies texts and default bounds, and the server's
 * definition may then replace the bounds and add choices.
 */
#include "comfyui/application_inputs.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/folder_layout.hpp"
#include "comfyui/canvas_conversion.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/node_definitions.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(ComfyUiApplicationInput,
    VANTOREL_FIELD(id, "id", Required),
    VANTOREL_FIELD(node_id, "nodeId", Required),
    VANTOREL_FIELD(input_name, "inputName", Required),
    VANTOREL_FIELD(label, "label", Required),
    VANTOREL_FIELD(kind, "kind", Required),
    VANTOREL_FIELD(value, "value", Required),
    VANTOREL_FIELD(group, "group", Required),
    VANTOREL_FIELD(help, "help", Required),
    VANTOREL_FIELD(recommendation, "recommendation", Required),
    VANTOREL_FIELD(minimum, "minimum", Optional),
    VANTOREL_FIELD(maximum, "maximum", Optional),
    VANTOREL_FIELD(step, "step", Optional),
    VANTOREL_FIELD(options, "options", Required),
    VANTOREL_FIELD(advanced, "advanced", Required))

VANTOREL_RECORD_TABLE(InvalidWorkflowInput,
    VANTOREL_FIELD(node_id, "nodeId", Required),
    VANTOREL_FIELD(class_type, "classType", Required),
    VANTOREL_FIELD(input_name, "inputName", Required),
    VANTOREL_FIELD(label, "label", Required),
    VANTOREL_FIELD(value, "value", Required),
    VANTOREL_FIELD(allowed_values, "allowedValues", Required))

using nlohmann::json;

namespace {

// An input name as the rules compare it: trimmed, ASCII letters lower-cased.
std::string normalized_name(std::string_view name) { return platform::ascii_lowercase(platform::trim_unicode(name)); }

// The node's `class_type` when it is a string.
const std::string* class_type_of(const json& node) {
    if (!node.is_object()) return nullptr;
    const auto found = node.find("class_type");
    if (found == node.end() || !found->is_string()) return nullptr;
    // The pointer borrows the string inside the node, so it stays usable only while that json
    // value lives unchanged.
    return found->get_ptr<const std::string*>();
}

// The `title` of the node's `_meta` object when it is a string, unchanged.
const std::string* raw_title_of(const json& node) {
    if (!node.is_object()) return nullptr;
    const auto meta = node.find("_meta");
    if (meta == node.end() || !meta->is_object()) return nullptr;
    const auto title = meta->find("title");
    if (title == meta->end() || !title->is_string()) return nullptr;
    return title->get_ptr<const std::string*>();
}

// The node title trimmed; none when absent or empty.
std::optional<std::string> node_title(const json& node) {
    const auto* raw = raw_title_of(node);
    if (raw == nullptr) return std::nullopt;
    // Trimming comes before the emptiness test, so a title made of spaces counts as none and the
    // labels fall back to the node id.
    const auto trimmed = platform::trim_unicode(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For example
// "提示词" is 9 bytes but counts as 3, so the length limits treat Chinese and English text alike.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Decides where the upstream walk starts. The class is tried first, with its case significant; the
// title is consulted when the class does not match or is not a string.
bool is_output_node(const json& node) {
    if (const auto* class_type = class_type_of(node)) {
        const auto trimmed = platform::trim_unicode(*class_type);
        if (trimmed.starts_with("Save") || trimmed.starts_with("Preview")) return true;
        for (std::string_view name : {"ShowText", "PreviewText", "DisplayText", "VHS_VideoCombine"})
            if (trimmed == name) return true;
    }
    const auto* title = raw_title_of(node);
    return title != nullptr && platform::ascii_lowercase(*title).find("output") != std::string::npos;
}

// Texts and default bounds for one family of inputs. Unused name slots stay empty, and an empty
// bound means the rule sets no limit. The views point at string literals, so copying a rule is
// cheap and its text outlives any caller.
struct Rule {
    std::array<std::string_view, 3> names;
    std::string_view group;
    std::string_view help;
    std::string_view recommendation;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<double> step;
};

constexpr std::optional<double> none = std::nullopt;

// The classification by exact name, in order.
const std::array<Rule, 18>& classification_rules() {
    // Built on the first call and kept for the life of the program, which is what lets classify
    // return references into it. The array size must follow the number of entries.
    static const std::array<Rule, 18> rules{{
        {{"text", "prompt", "positive"}, "提示词", "描述希望生成的主体、环境、风格、镜头与动作。",
         "先写主体和动作，再补环境、光线和风格；避免互相矛盾。", none, none, none},
        {{"negative", "negative_prompt"}, "提示词", "描述不希望出现在结果中的内容或缺陷。",
         "可填写模糊、变形、文字、水印等需要规避的内容。", none, none, none},
        {{"seed", "noise_seed"}, "生成设置", "控制随机结果；相同参数和种子通常更容易复现。",
         "需要复现时固定整数；需要新结果时更换种子。", 0.0, none, 1.0},
        {{"cfg", "guidance"}, "生成设置", "控制结果遵循提示词的强度，过高可能产生生硬或过曝。",
         "多数扩散模型可从 4–8 开始；蒸馏模型按模板默认值。", 0.0, 30.0, 0.1},
        {{"steps"}, "生成设置", "采样迭代次数；更高通常更慢，收益会逐渐降低。", "一般从 20–30 开始；快速预览可用 8–16。",
         1.0, 150.0, 1.0},
        {{"denoise", "denoise_strength"}, "生成设置", "控制对输入图的改动幅度；0 接近原图，1 允许大幅重绘。",
         "轻微调整 0.15–0.35；明显改图 0.5–0.8。", 0.0, 1.0, 0.01},
        {{"batch_size", "batch_count"}, "生成设置", "一次运行生成的数量；越多越耗时和显存。",
         "先设为 1，确认稳定后再增加。", 1.0, 64.0, 1.0},
        {{"sampler", "sampler_name"}, "生成设置", "选择采样算法，会影响细节、速度和稳定性。",
         "不熟悉时保留模板默认采样器。", none, none, none},
        {{"scheduler"}, "生成设置", "控制每一步的噪声调度方式。", "与采样器配套使用，不熟悉时保留默认值。", none, none,
         none},
        {{"add_noise"}, "生成设置", "决定是否在采样前加入噪声。", "常规生成保持开启；续采样流程按模板默认值。", none,
         none, none},
        {{"width"}, "尺寸与时长", "输出宽度，通常应使用模型要求的整数倍。", "优先使用 64 的倍数；先从 512–1024 px 测试。",
         64.0, 8192.0, 8.0},
        {{"height"}, "尺寸与时长", "输出高度，通常应使用模型要求的整数倍。", "优先使用 64 的倍数；先从 512–1024 px 测试。",
         64.0, 8192.0, 8.0},
        {{"length", "frames", "num_frames"}, "尺寸与时长", "输出总帧数，会影响视频时长、显存和生成时间。",
         "先使用模板默认值；帧数需满足模型步长要求。", 1.0, 4096.0, 1.0},
        {{"fps", "frame_rate", "force_rate"}, "尺寸与时长", "视频每秒帧数；会影响播放速度与编码。",
         "常用 24 或 30；0 通常表示沿用输入。", 0.0, 120.0, 1.0},
        {{"duration"}, "尺寸与时长", "输出时长，通常以秒为单位。", "先生成 5 秒预览；确认动作后再延长。", 1.0, 60.0, 0.5},
        {{"megapixels"}, "尺寸与时长", "按总像素控制画面尺寸；数值越高越占显存。", "先用 0.4–1.0MP；确认稳定后再提高。",
         0.1, 16.0, 0.1},
        {{"filename", "filename_prefix"}, "输出设置", "控制输出文件名前缀或名称。", "使用简短英文、数字、短横线或下划线。",
         none, none, none},
        {{"quality", "compression", "compression_level"}, "输出设置", "控制输出质量或压缩率；具体方向取决于节点。",
         "先保留模板默认值；JPG 质量通常建议 90–95。", 0.0, 100.0, 1.0},
    }};
    return rules;
}

// The three fallback rules have no names, because classify picks them by pattern or value type
// after the exact names have failed.
const Rule model_resource_rule{{}, "模型与资源", "选择此节点运行时使用的模型或资源文件。",
                               "文件名必须与 ComfyUI 已安装资源一致；不确定时保留默认值。", none, none, none};
const Rule boolean_rule{{}, advanced_input_group, "控制此功能的开启或关闭。", "不清楚作用时保留模板默认状态。",
                        none, none, none};
const Rule raw_value_rule{{}, advanced_input_group, "这是工作流节点暴露的原始可编辑值。",
                          "不清楚节点含义时保留模板默认值。", none, none, none};

// Expects a name that is already trimmed and lower-cased. Exact names win over patterns:
// "sampler_name" gets the sampler rule although it ends in "_name", while "ckpt_name" falls
// through to the model resource rule.
const Rule& classify(std::string_view name, const std::string& class_type, const json& value) {
    // Empty slots must be skipped, or a blank input name would match the first rule that has fewer
    // than three names.
    for (const auto& rule : classification_rules())
        for (const auto candidate : rule.names)
            if (!candidate.empty() && candidate == name) return rule;
    // The loader test looks at the class, so an input of a loader node that no exact rule names is
    // described as a resource, even a boolean one.
    if (name.ends_with("_name") || name.find("model") != std::string_view::npos ||
        platform::ascii_lowercase(class_type).find("loader") != std::string::npos)
        return model_resource_rule;
    return value.is_boolean() ? boolean_rule : raw_value_rule;
}

// Null, arrays, objects and overlong strings have no kind, and parameter_input drops them. This
// also keeps wired inputs out of the form, since a link such as ["4", 0] is an array.
std::optional<ComfyUiApplicationInputKind> value_kind(const json& value) {
    if (value.is_boolean()) return ComfyUiApplicationInputKind::boolean;
    if (value.is_number()) return ComfyUiApplicationInputKind::number;
    if (value.is_string() && char_count(value.get_ref<const std::string&>()) <= max_text_input_chars)
        return ComfyUiApplicationInputKind::text;
    return std::nullopt;
}

// Gives none rather than false when the option is absent or not a boolean; the caller chooses the
// default.
std::optional<bool> input_option_boolean(const json& spec, std::string_view key) {
    if (!spec.is_array() || spec.size() < 2 || !spec[1].is_object()) return std::nullopt;
    const auto found = spec[1].find(key);
    if (found == spec[1].end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// Choices exist only when the first element of the definition is itself a list: [["euler",
// "ddim"], {}] gives two, while ["INT", {}] gives none.
std::vector<std::string> input_choices(const json& spec) {
    std::vector<std::string> choices;
    if (!spec.is_array() || spec.empty() || !spec[0].is_array()) return choices;
    for (const auto& element : spec[0]) {
        // Elements that are not strings are passed over before the limit is tested, so they do not
        // use up places.
        if (!element.is_string()) continue;
        if (choices.size() == max_input_options) break;
        choices.push_back(element.get<std::string>());
    }
    return choices;
}

// Describes a file input whose kind and value the caller has already checked. Bounds and choices
// stay empty and advanced stays false, as node definitions are not consulted here.
ComfyUiApplicationInput media_input(const std::string& node_id, const std::string& input_name, const json& node,
                                    ComfyUiApplicationInputKind kind, const json& value) {
    ComfyUiApplicationInput input;
    input.id = node_id + ":" + input_name;
    input.node_id = node_id;
    input.input_name = input_name;
    input.label = media_input_label(node_id, input_name, node);
    input.kind = std::string(input_kind_text(kind));
    input.value = value;
    input.group = std::string(media_input_group);
    const auto* class_type = class_type_of(node);
    input.help = fmt::format("选择提供给 {} 节点的本地文件。文件会复制到 ComfyUI input 目录后运行。",
                             class_type != nullptr ? *class_type : std::string());
    input.recommendation = "使用清晰、无损或高质量素材；尺寸尽量接近目标宽高比。";
    return input;
}

// Filters first, then fills the field in layers: rule defaults, then the definition's overrides.
// Gives none for an input that may not be edited or whose value has no kind.
std::optional<ComfyUiApplicationInput> parameter_input(const std::string& node_id, const std::string& input_name,
                                                       const json& node, const json& value,
                                                       const json* definitions) {
    if (!is_editable_workflow_input(node, input_name)) return std::nullopt;
    const auto kind = value_kind(value);
    if (!kind) return std::nullopt;
    const std::string& class_type = *class_type_of(node);  // checked by is_editable_workflow_input
    // The normalized name serves the rule lookup alone. The id and input_name keep the workflow's
    // own spelling, so they still identify the exact key.
    const Rule& rule = classify(normalized_name(input_name), class_type, value);

    ComfyUiApplicationInput input;
    input.id = node_id + ":" + input_name;
    input.node_id = node_id;
    input.input_name = input_name;
    input.kind = std::string(input_kind_text(*kind));
    input.group = std::string(rule.group);
    input.help = fmt::format("{} 节点：{}；字段：{}。", rule.help, class_type, input_name);
    input.recommendation = std::string(rule.recommendation);
    input.minimum = rule.minimum;
    input.maximum = rule.maximum;
    input.step = rule.step;
    const json* spec = definitions != nullptr ? find_node_input_spec(*definitions, class_type, input_name) : nullptr;
    // Each bound is replaced on its own. For "steps" the rule gives 1 to 150 by 1; a definition
    // with only max 10000 yields 1 to 10000 by 1.
    if (spec != nullptr) {
        if (const auto minimum = input_option_number(*spec, "min")) input.minimum = minimum;
        if (const auto maximum = input_option_number(*spec, "max")) input.maximum = maximum;
        if (const auto step = input_option_number(*spec, "step")) input.step = step;
        input.options = input_choices(*spec);
    }
    // Inputs that fell to the boolean or raw value rule are advanced by their group. For the
    // others the definition decides, and without one they are not advanced.
    input.advanced = rule.group == advanced_input_group ||
                     (spec != nullptr && input_option_boolean(*spec, "advanced").value_or(false));
    input.label = parameter_input_label(node_id, input_name, node);
    input.value = value;
    return input;
}

}  // namespace

std::string_view input_kind_text(ComfyUiApplicationInputKind kind) {
    switch (kind) {
    case ComfyUiApplicationInputKind::text: return "text";
    case ComfyUiApplicationInputKind::number: return "number";
    case ComfyUiApplicationInputKind::boolean: return "boolean";
    case ComfyUiApplicationInputKind::image: return "image";
    case ComfyUiApplicationInputKind::video: return "video";
    case ComfyUiApplicationInputKind::audio: return "audio";
    }
    // Reached only for a value outside the listed enumerators, for instance one made by a cast.
    return "text";
}

// Breadth-first walk from the output nodes against the direction of the links. If 9 is a SaveImage
// reading ["8", 0] and 8 reads ["3", 0], the result is 3, 8 and 9; an unconnected node 12 is left
// out.
std::optional<std::set<std::string>> collect_output_feeding_nodes(const json& workflow) {
    if (!workflow.is_object()) return std::nullopt;
    std::set<std::string> visited;
    std::deque<std::string> queue;
    for (const auto& [id, node] : workflow.items())
        if (is_output_node(node) && visited.insert(id).second) queue.push_back(id);
    // None is distinct from an empty set: build_application_inputs then keeps the nodes unfiltered
    // instead of showing an empty form.
    if (visited.empty()) return std::nullopt;
    while (!queue.empty()) {
        // The reference points into the workflow, not into the queue, so it survives the pop that
        // follows.
        const json& node = workflow.at(queue.front());
        queue.pop_front();
        if (!node.is_object()) continue;
        const auto inputs = node.find("inputs");
        if (inputs == node.end() || !inputs->is_object()) continue;
        for (const auto& value : *inputs) {
            if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_number()) continue;
            const auto& upstream = value[0].get_ref<const std::string&>();
            // The contains test keeps dangling ids away from the at() call above, which would
            // throw. The insert test queues an id once, so a cycle of links still ends.
            if (workflow.contains(upstream) && visited.insert(upstream).second) queue.push_back(upstream);
        }
    }
    return visited;
}

std::optional<ComfyUiApplicationInputKind> application_media_kind(const json& node, std::string_view input_name) {
    const auto* class_type = class_type_of(node);
    if (class_type == nullptr) return std::nullopt;
    const auto class_name = platform::trim_unicode(*class_type);
    const auto name = normalized_name(input_name);
    // The class must match in full and with its case, and the input name must belong to it:
    // LoadAudio with "audio" is a media input, LoadAudio with "image" is not.
    const auto one_of = [&](std::initializer_list<std::string_view> classes) {
        return std::find(classes.begin(), classes.end(), class_name) != classes.end();
    };
    if (class_name == "LoadImage" && name == "image") return ComfyUiApplicationInputKind::image;
    if (name == "video" && one_of({"LoadVideo", "VHS_LoadVideo", "LoadVideoPath", "VHS_LoadVideoPath", "VHS_VideoUpload"}))
        return ComfyUiApplicationInputKind::video;
    if (name == "audio" && one_of({"LoadAudio", "LoadAudioV2", "VHS_LoadAudio"})) return ComfyUiApplicationInputKind::audio;
    return std::nullopt;
}

bool is_media_input_name(std::string_view input_name) {
    const auto name = normalized_name(input_name);
    return name == "image" || name == "video" || name == "audio";
}

// The gate for plain parameters. A true result guarantees that class_type is a string, which
// parameter_input relies on when it dereferences the pointer.
bool is_editable_workflow_input(const json& node, std::string_view input_name) {
    const auto name = normalized_name(input_name);
    // The whole normalized name is compared, so " Token " is refused just like "token", whatever
    // the node's class.
    for (std::string_view credential : {"token", "apikey", "secret", "api_key", "password", "authorization"})
        if (name == credential) return false;
    if (class_type_of(node) == nullptr) return false;
    // Without this rule a text value named "image" on an unrecognised class would be offered as an
    // ordinary text field.
    if (is_media_input_name(input_name)) return application_media_kind(node, input_name).has_value();
    return true;
}

// The result points into the definitions, which must outlive it. A section that is absent or not
// an object is skipped, and the first section holding the name wins.
const json* find_node_input_spec(const json& definitions, std::string_view class_name, std::string_view input_name) {
    if (!definitions.is_object()) return nullptr;
    const auto entry = definitions.find(class_name);
    if (entry == definitions.end() || !entry->is_object()) return nullptr;
    const auto input = entry->find("input");
    if (input == entry->end() || !input->is_object()) return nullptr;
    for (const char* section : {"required", "optional", "hidden"}) {
        const auto map = input->find(section);
        if (map == input->end() || !map->is_object()) continue;
        const auto spec = map->find(input_name);
        if (spec != map->end()) return &*spec;
    }
    return nullptr;
}

std::optional<double> input_option_number(const json& spec, std::string_view key) {
    if (!spec.is_array() || spec.size() < 2 || !spec[1].is_object()) return std::nullopt;
    const auto found = spec[1].find(key);
    if (found == spec[1].end() || !found->is_number()) return std::nullopt;
    // Integers are converted to double, which is exact up to 2^53; larger option values are
    // rounded to the nearest double.
    return found->get<double>();
}

// The title leads when there is one. Node 10 titled "Portrait" gives "Portrait · 输入图片"; without a
// title it becomes "输入图片 · 节点 10".
std::string media_input_label(std::string_view node_id, std::string_view input_name, const json& node) {
    const auto name = normalized_name(input_name);
    std::string_view kind_text = "输入文件";
    if (name == "images") kind_text = "输入图片序列";
    else if (name == "image") kind_text = "输入图片";
    else if (name == "video") kind_text = "输入视频";
    else if (name == "audio") kind_text = "输入音频";
    if (const auto title = node_title(node)) return fmt::format("{} · {}", *title, kind_text);
    return fmt::format("{} · 节点 {}", kind_text, node_id);
}

// Fixed texts for special names come first, then the "value" cases, then the general form of title
// or node id with a field text.
std::string parameter_input_label(std::string_view node_id, std::string_view input_name, const json& node) {
    static const std::map<std::string_view, std::string_view> titled_fields{
        {"cfg", "提示词引导"}, {"text", "提示词"},     {"prompt", "提示词"},     {"seed", "随机种子"},
        {"steps", "采样步数"}, {"width", "宽度"},       {"height", "高度"},       {"denoise", "重绘幅度"},
        {"add_noise", "添加噪声"}, {"batch_size", "单批数量"}, {"batch_count", "批次数量"},
    };
    const auto name = normalized_name(input_name);
    const auto title = node_title(node);
    // These two return without title or node id, so several such nodes share one label until
    // build_application_inputs numbers them.
    if (name == "noise_seed") return "随机种子";
    if (name == "megapixels") return "画面尺寸（百万像素）";
    // The name "value" says nothing by itself, so the class and title supply the meaning. A
    // PrimitiveInt titled "Video Duration" becomes "时长（秒）"; titled "Count" it is labelled "Count".
    if (name == "value") {
        const auto* class_type = class_type_of(node);
        const auto class_name = class_type != nullptr ? platform::trim_unicode(*class_type) : std::string_view();
        const auto lowered = title ? platform::ascii_lowercase(*title) : std::string();
        if ((class_name == "PrimitiveInt" || class_name == "PrimitiveFloat") &&
            lowered.find("duration") != std::string::npos)
            return "时长（秒）";
        if ((class_name == "PrimitiveString" || class_name == "PrimitiveStringMultiline") &&
            lowered.find("prompt") != std::string::npos)
            return "提示词";
        return title ? *title : std::string("参数值");
    }
    const auto field = titled_fields.find(name);
    // A name outside the table is shown as the workflow spells it, with its case kept.
    const std::string field_text = field != titled_fields.end() ? std::string(field->second) : std::string(input_name);
    if (title) return fmt::format("{} · {}", *title, field_text);
    return fmt::format("{} · 节点 {}", field_text, node_id);
}

// Collects the fields, sorts them, and numbers the labels last, so that the numbers follow the
// final order.
std::vector<ComfyUiApplicationInput> build_application_inputs(const json& workflow, const json* definitions) {
    std::vector<ComfyUiApplicationInput> inputs;
    if (!workflow.is_object()) return inputs;
    const auto feeding = collect_output_feeding_nodes(workflow);
    for (const auto& [node_id, node] : workflow.items()) {
        if (feeding && !feeding->contains(node_id)) continue;
        if (!node.is_object()) continue;
        const auto node_inputs = node.find("inputs");
        if (node_inputs == node.end() || !node_inputs->is_object()) continue;
        for (const auto& [input_name, value] : node_inputs->items()) {
            if (const auto media = application_media_kind(node, input_name)) {
                // A recognised media input that is wired, or whose string is too long, is dropped
                // here and does not fall through to the parameter branch.
                if (!value.is_string() || char_count(value.get_ref<const std::string&>()) > max_media_input_chars)
                    continue;
                inputs.push_back(media_input(node_id, input_name, node, *media, value));
            } else if (auto input = parameter_input(node_id, input_name, node, value, definitions)) {
                inputs.push_back(std::move(*input));
            }
        }
    }
    // Ids compare as text, byte by byte. Since "0" sorts before ":", "10:seed" precedes "1:seed",
    // unlike the order of the bare node ids.
    std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

    // Counting is finished before any label changes, so each lookup below still uses the original
    // text. Two fields labelled "随机种子" become "随机种子 1" and "随机种子 2"; a label that occurs once
    // stays unnumbered.
    std::map<std::string, std::size_t> occurrences;
    for (const auto& input : inputs) ++occurrences[input.label];
    std::map<std::string, std::size_t> seen;
    for (auto& input : inputs) {
        if (occurrences[input.label] < 2) continue;
        const auto n = ++seen[input.label];
        input.label = fmt::format("{} {}", input.label, n);
    }
    return inputs;
}

std::expected<std::vector<ComfyUiApplicationInput>, std::string> get_comfyui_application_inputs(
    const std::filesystem::path& settings_path, std::string_view path) {
    auto document = read_workflow_document(base::clean_root_text(path));
    if (!document) return std::unexpected(std::move(document.error()));

    // The form is still answered without the server: its definitions only refine it.
    std::optional<json> definitions;
    // Each test guards the next dereference: the load result, then the installation inside it,
    // then its valid flag.
    if (const auto installation = load_comfyui_installation(settings_path);
        installation && *installation && (*installation)->valid) {
        if (auto fetched = fetch_comfyui_node_definitions(**installation)) definitions = std::move(*fetched);
    }

    json workflow = std::move(*document);
    // A canvas workflow without definitions is left as it is and goes straight to the check below,
    // because widget values cannot be matched to names without them.
    if (definitions && is_canvas_workflow(workflow)) {
        auto converted = convert_canvas_to_api(workflow, *definitions);
        if (!converted) return std::unexpected(std::move(converted.error()));
        workflow = std::move(*converted);
    }
    // A converted prompt has already passed this check inside convert_canvas_to_api; here it
    // covers documents that were not converted.
    if (auto checked = validate_api_workflow(workflow); !checked) return std::unexpected(std::move(checked.error()));
    // The fields own their strings and values, so nothing in the answer refers to the workflow or
    // the definitions after the return.
    return build_application_inputs(workflow, definitions ? &*definitions : nullptr);
}

}  // namespace vantorel::comfyui
