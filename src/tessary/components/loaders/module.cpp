// The module table of tessary.components.loaders: the names it imports, its
// functions, and the loaders it registers by name when it is imported.
#include "tessary/components/loaders/loaders.hpp"

namespace tessary::loaders {

// These five names sit outside the unnamed namespace because the other loader files share them:
// they find pathlib.Path and the open function, and name the task keys text, label and meta.
const Name kPathClass("Path");
const Name kOpen("open");
const Name kText("text");
const Name kLabel("label");
const Name kMeta("meta");

namespace {

const Name kMsg("msg");
const Name kFail("fail");
const KwNames kExitsKw{"exits"};

}  // namespace

// Calls the module's msg.fail with the visible title and exits=1, looking msg up in the globals at
// call time. Callers still return a null or None result after it, so their code stays consistent
// if the call comes back.
void fail(const Globals& g, const std::string& title) {
  call_method(g.get(kMsg), kFail, {visible_text(to_str(title))}, kExitsKw, {new_int(1)});
}

// Makes the same call, with the details text as a second positional argument that is made visible
// like the title.
void fail(const Globals& g, const std::string& title, py::handle text) {
  call_method(g.get(kMsg), kFail, {visible_text(to_str(title)), visible_text(text)}, kExitsKw, {new_int(1)});
}

namespace {

const Name kRegistry("registry");
const Name kLoaders("loaders");
const Name kRegister("register");
const Name kName("__name__");
const KwNames kFuncKw{"func"};

// Registers a new function in the loader table the way a decorator would,
// and binds the module name to what the registration returns.
void register_loader(py::handle m, py::handle loaders, const char* id, const Def& def) {
  // This order copies what a decorator does: register(id) returns the decorator, which is then
  // applied to the new function.
  py::object fn = make_function(m, def);
  py::object decorator = call_method(loaders, kRegister, {py::str(id)});
  py::object registered = call(decorator, {fn});
  // The module attribute is named by the function's __name__ and bound to whatever register
  // returned. So kJSONLDef ends up as module attribute JSONL, while its table key is jsonl.
  if (PyObject_SetAttr(m.ptr(), get_attr(fn, kName).ptr(), registered.ptr()) < 0) throw_python_error();
}

}  // namespace
}  // namespace tessary::loaders

TESSARY_MODULE(loaders, m) {
  using namespace tessary;
  using namespace tessary::loaders;
  init_core();
  m.doc() =
      "Loaders: streams of tasks from files and folders. get_stream turns a source into a stream (its loader "
      "found by get_loader, then rehashing, the empty-input filter, deduplication and the binary flag on "
      "request); JSONL, JSON, CSV and TXT read text files, Images, Audio, Video and Base64 embed the files of a"
      " folder as data URIs, ImageServer, AudioServer, VideoServer and Server give their URLs on the web "
      "application's server, and Reddit reads compressed comment dumps. Importing the module registers the "
      "loaders by name.";
  // The loader functions read these names through the module's globals (msg, registry, set_hashes,
  // UNSET, BINARY_ATTR, connect, the filters). Every Name they look up must therefore be bound
  // here.
  import_into(m, "tessary.util",
              {"log", "msg", "get_config", "registry", "set_hashes", "file_to_b64", "UNSET", "BINARY_ATTR"});
  import_into(m, "tessary.components.db", {"connect"});
  import_into(m, "tessary.components.filters", {"filter_empty", "filter_duplicates"});
  import_into(m, "tessary.app", {"mount_user_files", "user_file"});
  import_into(m, "tessary.types", {"StreamType"});
  import_into(m, "pathlib", {"Path"});
  // bz2 is read by the comment-dump loader, sys by get_stream for standard input, and csv by the
  // CSV loader.
  for (const char* name : {"sys", "csv", "bz2"}) m.attr(name) = import_module(name);
  m.attr("IMAGE_FILE_EXT") = tuple_of(to_str(".jpg"), to_str(".jpeg"), to_str(".png"), to_str(".gif"), to_str(".svg"));
  m.attr("AUDIO_FILE_EXT") = tuple_of(to_str(".mp3"), to_str(".m4a"), to_str(".wav"));
  m.attr("VIDEO_FILE_EXT") = tuple_of(to_str(".mpeg"), to_str(".mpg"), to_str(".mp4"));

  // These four are plain module functions, not registered. get_stream reaches get_loader,
  // _rehash_stream and _add_attrs through the module's globals on each call.
  for (const Def* def : {&kGetStreamDef, &kGetLoaderDef, &k_RehashStreamDef, &k_AddAttrsDef}) def_function(m, *def);

  py::object table = get_attr(get_attr(m, kRegistry), kLoaders);
  // The ids are the keys get_loader matches, both as a loader name and as a file suffix without
  // its dot; for example, 'data.csv' finds 'csv'. get_loader makes no change of case.
  const std::pair<const char*, const Def*> registered[] = {
      {"jsonl", &kJSONLDef},         {"json", &kJSONDef},           {"csv", &kCSVDef},
      {"txt", &kTXTDef},             {"images", &kImagesDef},       {"audio", &kAudioDef},
      {"video", &kVideoDef},         {"image-server", &kImageServerDef}, {"audio-server", &kAudioServerDef},
      {"video-server", &kVideoServerDef},
  };
  for (const auto& [id, def] : registered) register_loader(m, table, id, *def);
  // Base64 and Server are module functions only. With no table entry, get_loader can't return them
  // by id.
  for (const Def* def : {&kBase64Def, &kServerDef}) def_function(m, *def);

  // The patterns are compiled once at import and kept as class attributes. strip_tags does not
  // read them: it reproduces link_re, pre_format_re and post_format_re in its own code, so a
  // change to one of these patterns must be mirrored there.
  py::object compile = import_attr("re", "compile");
  py::object reddit = ClassBuilder(m, "Reddit")
                          .doc("Stream cleaned comments from Reddit.")
                          .attr("pre_format_re", call(compile, {py::str("^[`*~]")}))
                          .attr("post_format_re", call(compile, {py::str("[`*~]$")}))
                          .attr("url_re", call(compile, {py::str(R"(\[([^]]+)\]\(%%URL\))")}))
                          .attr("link_re", call(compile, {py::str(R"(\[([^]]+)\]\(https?://[^\)]+\))")}))
                          .method(kRedditInitDef)
                          .method(kRedditIterDef)
                          .method(kRedditGetMetaDef)
                          .method(kRedditIterFilesDef)
                          .method(kRedditStripTagsDef)
                          .method(kRedditIsValidDef)
                          .finish();
  // Registered with register(id, func=...) rather than through a decorator, so the module
  // attribute Reddit stays the class built above and not what register returns.
  call_method(table, kRegister, {py::str("reddit")}, kFuncKw, {reddit});
}
