// The module table of tessary.components.preprocess: the names it imports and
// the functions it registers.
#include "tessary/components/preprocess/preprocess.hpp"

namespace tessary::preprocess {

const Name kText("text");
const Name kStart("start");
const Name kEnd("end");
const Name kId("id");
const Name kWs("ws");
const Name kTokens("tokens");
const Name kSpans("spans");
const Name kEntities("entities");
const Name kTokenStart("token_start");
const Name kTokenEnd("token_end");
const Name kLabel("label");
const Name kScore("score");
const Name kMeta("meta");
const Name kSetHashes("set_hashes");
const Name kPipe("pipe");

const char* const kSkipMismatch = "PREPROCESS: Skipping mismatched tokens";

}  // namespace tessary::preprocess

TESSARY_MODULE(preprocess, m) {
  using namespace tessary;
  using namespace tessary::preprocess;
  init_core();
  m.doc() =
      "Preprocessing steps for streams of tasks: tokens from a spaCy pipeline added to tasks and their spans "
      "aligned to them (add_tokens and its helpers), texts split into sentences and examples into one task per "
      "span, media paths and URLs replaced by base64 data URIs (fetch_task_media, fetch_media, fetch_images), "
      "label options and one task per label added, and answered choice and yes/no tasks turned into category "
      "dicts.";
  import_into(m, "tessary.util", {"log", "msg", "get_config", "set_hashes", "file_to_b64", "bytes_to_b64"});
  import_into(m, "tessary.types", {"TaskType", "StreamType"});
  import_into(m, "spacy.tokens", {"Doc", "Token"});
  import_into(m, "spacy.language", {"Language"});
  import_into(m, "pathlib", {"Path"});
  m.attr("requests") = import_module("requests");
  // Media fetching: seconds a download may wait to connect or for the next
  // bytes, seconds it may take in all, and the largest file or body read.
  m.attr("_FETCH_TIMEOUT") = new_float(30.0);
  m.attr("_FETCH_TIME_LIMIT") = new_float(300.0);
  m.attr("_FETCH_MAX_BYTES") = new_int(100 * 1024 * 1024);

  for (const Def* def : {&kGetTokenDef, &kGetCharTokensDef, &kMakeRawDocDef, &kCheckRetokenizesDef,
                         &kSyncSpansToTokensDef, &k_AddTokensDef, &kAddTokensDef, &kSplitSentencesDef, &kSplitSpansDef,
                         &kFetchTaskMediaDef, &kFetchMediaDef, &kFetchImagesDef, &kAddLabelOptionsDef,
                         &kAddLabelsToStreamDef, &kConvertOptionsToCatsDef})
    def_function(m, *def);
}
