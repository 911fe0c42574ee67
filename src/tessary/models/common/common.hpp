// What the models in the loop share (entities, arcs, tags, categories). A
// static library, tessary_models_common, that each model's extension links;
// every function works on host objects and looks up the module's names
// (log, set_hashes, _BatchBeam, random, toolz, partition_all) through the
// calling module's Globals, so each model keeps its own namespace.
//
//   merge.hpp        merge_by_text: answered tasks merged into one record per
//                    text, over the item key ("spans", "arcs") and the words
//                    of the first log line.
//   answers.hpp      answer_fault / trainable_answers: answers that no
//                    pipeline can train on (offsets, labels, texts) left out
//                    of an update with a log line, before any state changes;
//                    route / route_items: answered items as gold.
//   batch.hpp        split_batch: a batch's records, texts and item lists;
//                    copy_record_without: a record copied for a question;
//                    model_name: the "source" of suggestions.
//   training.hpp     update_from_history: the history kept, shuffled and
//                    replayed through the model's _update, the losses dict;
//                    best_parses: the beam's best analyses for answers;
//                    update_selected: nlp.update inside nlp.select_pipes.
//   messages.hpp     shorten / short_repr: texts quoted in messages.
//   model.hpp        keep_model_state, call_predict, predict_entry: the
//                    state, __call__ and predict of the beam models.
//   beam.hpp         the steps of a beam's construction (pipe_docs,
//                    beam_parse, BeamParses over get_beam_parses), query
//                    helpers (first_items, for_each, first_occurrences) and
//                    ranking parses against answers (rank_entry, rank_parses,
//                    first_within_limits).
//   side_tables.hpp  what a model keeps beside a beam object (BeamTables),
//                    its documents' parses with a probability table
//                    (ParseIndex, DocParses, EntryKey), and StoreKeys.
#pragma once

#include "tessary/models/common/answers.hpp"
#include "tessary/models/common/batch.hpp"
#include "tessary/models/common/beam.hpp"
#include "tessary/models/common/merge.hpp"
#include "tessary/models/common/messages.hpp"
#include "tessary/models/common/model.hpp"
#include "tessary/models/common/side_tables.hpp"
#include "tessary/models/common/training.hpp"
