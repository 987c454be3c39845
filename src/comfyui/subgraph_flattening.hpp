// Subgraph flattening: a canvas workflow whose nodes include instances of subgraph definitions
// becomes an equivalent canvas workflow of plain nodes, with the links across each instance's
// boundary rewired onto the inner nodes and the media boundary made explicit (load nodes for
// unfed image, video and audio inputs, save nodes for unconsumed image and video outputs).
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace vantorel::comfyui {

// The flattened copy of `document` (the caller's document is not changed), or the message of the
// first instance that cannot be expanded. A document that is not a canvas workflow with subgraph
// definitions, or whose nodes use none of them, comes back unchanged. Only one level is
// flattened: an instance inside a definition stays a node. Every member other than `nodes` and
// `links` is carried over.
//
// Beyond the plain expansion, three things keep the result connected and unambiguous: inner
// nodes of an instance whose ids collide with another top-level node or an earlier instance's
// nodes are renamed "{instance}:{inner id}"; an input slot feeding several inner links gives each
// rewired link its own id (the inner link id is appended); and a link from one instance's output
// into another instance's input ends at the first instance's inner producer.
std::expected<nlohmann::json, std::string> flatten_subgraphs(const nlohmann::json& document);

}  // namespace vantorel::comfyui
