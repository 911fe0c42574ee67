// Media-folder loaders: one task per file of a folder, its content embedded as
// a data URI (Base64) or its URL on the web application's server (Server),
// and the six registered loaders that fix the medium and the suffixes.
#include "tessary/components/loaders/loaders.hpp"

namespace tessary::loaders {
namespace {

const Name kFileToB64("file_to_b64");
const Name kMountUserFiles("mount_user_files");
const Name kUserFile("user_file");
const Name kIsDir("is_dir");
const Name kResolve("resolve");
const Name kLower("lower");
const Name kFile("file");
const Name kPath("path");
const Name kImage("image");
const Name kAudio("audio");
const Name kVideo("video");
const Name kSlash("/");
const Name kEmpty("");
const KwNames kQuoteKw{"safe"};

// Host functions called directly, read once.
struct HostFunctions {
  Kept quote;    // urllib.parse.quote
  Kept listdir;  // os.listdir
};

const HostFunctions& host() {
  static HostFunctions fns;
  if (!fns.listdir) {
    fns.quote.set(import_attr("urllib.parse", "quote"));
    fns.listdir.set(import_attr("os", "listdir"));
  }
  return fns;
}

struct MediaArgs {
  py::object f, input_key, file_ext;
  auto objects() { return std::tie(f, input_key, file_ext); }
};

// The suffix of a file name as pathlib defines it: from the last dot on,
// unless that dot is the first or the last character.
Py_ssize_t suffix_start(PyObject* name) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  const Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, n, -1);
  if (dot == -2) throw_python_error();
  return dot > 0 && dot < n - 1 ? dot : n;
}

// What the tasks of one folder share. A lazy step keeps it across its
// yields: its host objects are FrameRefs.
struct MediaFolder {
  FrameRef dir, root, base_url, file_to_b64, user_file;
};

// The task of the file `name` of the folder, or null for a file left out.
py::object media_task(const MediaArgs& a, bool served, const MediaFolder& folder, py::handle name) {
  const Py_ssize_t dot = suffix_start(name.ptr());
  if (!a.file_ext.is_none()) {
    py::object suffix = checked(PyUnicode_Substring(name.ptr(), dot, PyUnicode_GET_LENGTH(name.ptr())));
    if (!contains(a.file_ext, call_method(suffix, kLower))) return {};
  }
  if (call(folder.user_file, {folder.root, name}).is_none()) return {};
  py::object entry = checked(PyNumber_TrueDivide(folder.dir.ptr(), name.ptr()));
  py::object meta = new_dict();
  setitem(meta, kFile, name);
  py::object task = new_dict();
  if (served) {
    // The file name is percent-encoded, so that names holding "#", "?",
    // "%" or spaces still address the file.
    py::object quoted = call(host().quote, {name}, kQuoteKw, {kEmpty});
    py::object url = checked(PyUnicode_Concat(folder.base_url.ptr(), kSlash.get()));
    setitem(task, a.input_key, checked(PyUnicode_Concat(url.ptr(), quoted.ptr())));
  } else {
    setitem(task, a.input_key, call(folder.file_to_b64, {entry}));
    setitem(task, kText, checked(PyUnicode_Substring(name.ptr(), 0, dot)));
  }
  setitem(task, kMeta, meta);
  setitem(task, kPath, checked(PyObject_Str(entry.ptr())));
  return task;
}

// One stream over a folder for both readers: `served` puts each file's URL in
// its task, otherwise its content as a data URI. Both list the files that the
// web application serves from the folder (regular files directly in it, not
// hidden, links only to such files, names that are valid UTF-8), so that no
// task names media that will never load.
Gen media_gen(Globals g, MediaArgs a, bool served) {
  MediaFolder folder;
  folder.dir = call(g.get(kPathClass), {a.f});
  if (!truthy(call_method(folder.dir, kIsDir))) {
    fail(g, "Can't load from directory: " + str(a.f), to_str(str(call_method(folder.dir, kResolve))));
    co_return;
  }
  if (served) folder.base_url = call(g.get(kMountUserFiles), {folder.dir});
  if (!served) folder.file_to_b64 = g.get(kFileToB64);
  folder.user_file = g.get(kUserFile);
  folder.root = call_method(folder.dir, kResolve);
  FrameRef names(call(host().listdir, {folder.dir}));
  if (PyList_Sort(names.ptr()) < 0) throw_python_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
    py::object task = media_task(a, served, folder, PyList_GET_ITEM(names.ptr(), i));
    if (!task) continue;
    co_yield std::move(task);
  }
}

// A registered loader: the medium's key fixed, `f` and `file_ext` passed on.
py::object media(Args& a, const char* name, const Name& input_key, bool served) {
  MediaArgs args{a.object(0), borrow(input_key), a.object(1)};
  return make_generator(media_gen(a.globals(), std::move(args), served), name);
}

// A reader: `f`, `input_key` and `file_ext` from the caller.
py::object reader(Args& a, const char* name, bool served) {
  MediaArgs args{a.object(0), a.object(1), a.object(2)};
  return make_generator(media_gen(a.globals(), std::move(args), served), name);
}

py::object Base64(Args& a) { return reader(a, "Base64", false); }
py::object Server(Args& a) { return reader(a, "Server", true); }
py::object Images(Args& a) { return media(a, "Images", kImage, false); }
py::object Audio(Args& a) { return media(a, "Audio", kAudio, false); }
py::object Video(Args& a) { return media(a, "Video", kVideo, false); }
py::object ImageServer(Args& a) { return media(a, "ImageServer", kImage, true); }
py::object AudioServer(Args& a) { return media(a, "AudioServer", kAudio, true); }
py::object VideoServer(Args& a) { return media(a, "VideoServer", kVideo, true); }

}  // namespace

const Def kImagesDef{"Images",
                     "Images(f: Union[str, Path], file_ext: Optional[Iterable[str]] = IMAGE_FILE_EXT) -> StreamType\n\n"
                     "Stream in images from a directory.\n\n"
                     "f (str / Path): The directory containing the images.\n"
                     "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
                     "YIELDS (dict): The annotation tasks.",
                     Images};

const Def kAudioDef{"Audio",
                    "Audio(f: Union[str, Path], file_ext: Optional[Iterable[str]] = AUDIO_FILE_EXT) -> StreamType\n\n"
                    "Stream in audio from a directory.\n\n"
                    "f (str / Path): The directory containing the audio files.\n"
                    "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
                    "YIELDS (dict): The annotation tasks.",
                    Audio};

const Def kVideoDef{"Video",
                    "Video(f: Union[str, Path], file_ext: Optional[Iterable[str]] = VIDEO_FILE_EXT) -> StreamType\n\n"
                    "Stream in videos from a directory.\n\n"
                    "f (str / Path): The directory containing the videos.\n"
                    "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
                    "YIELDS (dict): The annotation tasks.",
                    Video};

const Def kImageServerDef{
    "ImageServer",
    "ImageServer(f: Union[str, Path], file_ext: Optional[Iterable[str]] = IMAGE_FILE_EXT) -> StreamType\n\n"
    "Serve image files from a local directory.\n\n"
    "f (str / Path): The directory containing the images.\n"
    "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
    "YIELDS (dict): The annotation tasks.",
    ImageServer};

const Def kAudioServerDef{
    "AudioServer",
    "AudioServer(f: Union[str, Path], file_ext: Optional[Iterable[str]] = AUDIO_FILE_EXT) -> StreamType\n\n"
    "Serve audio files from a local directory.\n\n"
    "f (str / Path): The directory containing the audio files.\n"
    "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
    "YIELDS (dict): The annotation tasks.",
    AudioServer};

const Def kVideoServerDef{
    "VideoServer",
    "VideoServer(f: Union[str, Path], file_ext: Optional[Iterable[str]] = VIDEO_FILE_EXT) -> StreamType\n\n"
    "Serve video files from a local directory.\n\n"
    "f (str / Path): The directory containing the videos.\n"
    "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
    "YIELDS (dict): The annotation tasks.",
    VideoServer};

const Def kBase64Def{"Base64",
                     "Base64(f: Union[str, Path], input_key: str, file_ext: Optional[Iterable[str]] = None) -> "
                     "StreamType\n\n"
                     "Stream in files from a directory and convert them to base64.\n\n"
                     "f (str / Path): The directory containing the files.\n"
                     "input_key (str): The task key of the data URI, e.g. \"image\".\n"
                     "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
                     "YIELDS (dict): The annotation tasks.",
                     Base64};

const Def kServerDef{"Server",
                     "Server(f: Union[str, Path], input_key: str, file_ext: Optional[Iterable[str]] = None) -> "
                     "StreamType\n\n"
                     "Load files from a local directory and expose them as static files\n"
                     "through the web application's server, so they don't have to be sent back\n"
                     "and forth as base64, and browsers don't block media embedded from local paths.\n\n"
                     "f (str / Path): The directory containing the files.\n"
                     "input_key (str): The task key of the file's URL, e.g. \"image\".\n"
                     "file_ext (Iterable[str]): The file suffixes to load, or None for every file.\n"
                     "YIELDS (dict): The annotation tasks.",
                     Server};

}  // namespace tessary::loaders
