// Images attached to local messages: plain files in the message image folder, which the web view
// may show directly. The front end sends and receives them as standard Base64.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/account_records.hpp"

namespace vantorel::account {

// The largest image kept: 10 MB.
inline constexpr std::size_t max_message_image_bytes = 10'485'760;

// The file of an image name inside the image folder: the text after the last "/" or "\", with
// everything but ASCII letters, digits, ".", "-" and "_" dropped, cut after 96 kept characters.
// "图片名称无效" when nothing is kept, or only dots (".", ".." would name a folder).
std::expected<std::filesystem::path, std::string> message_image_path(std::string_view name);

// Stores the decoded image as <stem>.<extension of the type>, replacing a file of that name, and
// answers the stored name with `mime` exactly as given. Messages: "仅支持 PNG、JPG、WebP 或 GIF 图片",
// "图片数据无效：" + the decoder's text, "单张图片不能超过 10 MB" (also below 8 bytes), the system's
// text when the folder cannot be made, "保存图片失败：" + the cause.
std::expected<LocalMessageImage, std::string> save_message_image(std::string_view name, const std::string& mime,
                                                                 std::string_view base64_value);

// The image file's bytes in padded standard Base64. Only a regular file is read: "读取图片失败：" +
// the cause (a missing file, a folder or a link included), "图片超出大小限制" above 10 MB.
std::expected<std::string, std::string> read_message_image(std::string_view name);

// Deletes the image file; a missing one is no error. Anything but a regular file is left and
// answered with "删除图片失败：" + the cause.
std::expected<void, std::string> delete_message_image(std::string_view name);

// The path of the image file as built from the folder (not canonicalised); "图片不存在" when
// nothing is there.
std::expected<std::string, std::string> message_image_absolute_path(std::string_view name);

}  // namespace vantorel::account
