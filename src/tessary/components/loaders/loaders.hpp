// Loaders: declarations shared by the files of tessary.components.loaders.
//
// A source named by a recipe (a file, a folder of media, a dataset, standard
// input or any iterable) becomes a lazy stream of task records. Every loader
// is lazy: nothing is opened or read before the first pull, and a file a
// loader opened is closed when its stream ends or is dropped.
#pragma once

#include "core/core.hpp"

#include <string>

namespace tessary::loaders {

// Module globals, looked up when they are used.
extern const Name kPathClass, kOpen;

// Task keys.
extern const Name kText, kLabel, kMeta;

// msg.fail(title[, text], exits=1): prints and ends the process. A patched
// printer may return; the callers then stop what they were doing. Both texts
// may quote the user's source (a path, a line, a name) and are made visible
// (control characters as escapes) here, so `text` must be a str.
void fail(const Globals& g, const std::string& title);
void fail(const Globals& g, const std::string& title, py::handle text);

// The public functions, each defined beside its implementation.
extern const Def kGetStreamDef, kGetLoaderDef, k_RehashStreamDef, k_AddAttrsDef;   // stream.cpp
extern const Def kJSONLDef, kJSONDef, kCSVDef, kTXTDef;                            // text.cpp
extern const Def kImagesDef, kAudioDef, kVideoDef, kImageServerDef, kAudioServerDef, kVideoServerDef, kBase64Def,
    kServerDef;                                                                     // media.cpp
extern const Def kRedditInitDef, kRedditIterDef, kRedditGetMetaDef, kRedditIterFilesDef, kRedditStripTagsDef,
    kRedditIsValidDef;                                                              // reddit.cpp

}  // namespace tessary::loaders
