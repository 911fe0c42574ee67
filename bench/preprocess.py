"""split_sentences and add_tokens over 20k texts of 3 to 5 sentences, and
convert_options_to_cats over 10k choice answers with 20 options, against plain
Python doing the same work in the same run.

For the two tokenizing steps the time spent inside nlp.pipe (the pipeline's own
work, the same for both) is measured apart from the time outside it (copying,
token dicts, span alignment and re-basing, hashing), and the ratio is the one of
the time outside."""
import copy
import random
import time

import spacy

from tessary.components.preprocess import add_tokens, convert_options_to_cats, split_sentences
from tessary.util import get_config, log, set_hashes
from timing import timed

N_TEXTS = 20_000
N_ANSWERS = 10_000
N_OPTIONS = 20
WORDS = ("the cat sat on a mat while her friend read old books about distant cities and "
         "rivers , slowly counting every quiet hour of the long grey afternoon").split()


# Plain Python -------------------------------------------------------------------------


def py_get_token(token, i):
    return {"text": token.text, "start": token.idx, "end": token.idx + len(token.text), "id": i,
            "ws": bool(token.whitespace_)}


def py_sync_spans_to_tokens(spans, tokens, skip=False):
    starts = {t["start"]: t["id"] for t in tokens}
    ends = {t["end"]: t["id"] for t in tokens}
    result = []
    for span in spans:
        if "token_start" not in span:
            if span["start"] not in starts:
                if skip:
                    log("PREPROCESS: Skipping mismatched tokens", span)
                    continue
                raise ValueError(f"Mismatched tokenization: {span}")
            span["token_start"] = starts[span["start"]]
        if "token_end" not in span:
            if span["end"] not in ends:
                if skip:
                    log("PREPROCESS: Skipping mismatched tokens", span)
                    continue
                raise ValueError(f"Mismatched tokenization: {span}")
            span["token_end"] = ends[span["end"]]
        result.append(span)
    return result


def py_add_tokens_one(eg, doc, skip, overwrite=False, use_chars=False):
    if "tokens" not in eg or overwrite or use_chars:
        eg["tokens"] = [py_get_token(t, i) for i, t in enumerate(doc)]
    if "spans" in eg:
        eg["spans"] = py_sync_spans_to_tokens(eg["spans"], eg["tokens"], skip)
    return eg


def py_check_retokenizes(nlp):
    return any(info["retokenizes"] for info in nlp.analyze_pipes()["summary"].values())


def py_add_tokens(nlp, stream, skip=False, overwrite=False, use_chars=False, batch_size=10):
    retokenizes = py_check_retokenizes(nlp)
    log("PREPROCESS: Tokenizing examples")
    disable = [] if retokenizes else nlp.pipe_names
    tuples = ((eg["text"], eg) for eg in stream)
    for doc, eg in nlp.pipe(tuples, as_tuples=True, batch_size=batch_size, disable=disable):
        py_add_tokens_one(eg, doc, skip, overwrite, use_chars=use_chars)
        yield eg


def py_split_sentences(nlp, stream, text_key="text", batch_size=32, min_length=None):
    no_sents_warned = False
    log("PREPROCESS: Splitting sentences", dict(locals()))
    if not min_length:
        min_length = get_config().get("split_sents_threshold", False)
    tuples = ((eg[text_key], eg) for eg in stream)
    for doc, eg in nlp.pipe(tuples, as_tuples=True, batch_size=batch_size):
        eg = py_add_tokens_one(copy.deepcopy(eg), doc, skip=True)
        if min_length and len(doc.text) < min_length:
            yield eg
            continue
        if not doc.has_annotation("SENT_START"):
            no_sents_warned = True
            yield eg
            continue
        for sent in doc.sents:
            sent_eg = copy.deepcopy(eg)
            sent_eg[text_key] = sent.text
            spans = []
            for span in sent_eg.get("spans", []):
                if span["start"] >= sent.start_char and span["end"] <= sent.end_char:
                    span = dict(span)
                    span["start"] -= sent.start_char
                    span["end"] -= sent.start_char
                    span["token_start"] -= sent.start
                    span["token_end"] -= sent.start
                    spans.append(span)
            tokens = [py_get_token(t, i) for i, t in enumerate(sent)]
            for token in tokens:
                token["start"] -= sent.start_char
                token["end"] -= sent.start_char
            sent_eg["tokens"] = tokens
            sent_eg["spans"] = spans
            if "entities" in sent_eg:
                sent_eg["entities"] = spans
            yield set_hashes(sent_eg, overwrite=True)


def py_convert_options_to_cats(answers, exclusive=True):
    result = []
    converted = 0
    for eg in answers:
        cats = {}
        answer = eg.get("answer", "ignore")
        if answer == "ignore":
            continue
        if "options" in eg:
            selected = eg.get("accept", [])
            if answer == "accept":
                for option in eg["options"]:
                    if option["id"] in selected:
                        cats[str(option["id"])] = 1.0
                    elif exclusive:
                        cats[str(option["id"])] = 0.0
            elif answer == "reject":
                for option in eg["options"]:
                    if option["id"] in selected:
                        cats[str(option["id"])] = 0.0
            converted += 1
        elif "label" not in eg:
            log('Skipping example: no "label" or "options" found', eg)
            continue
        elif answer == "accept":
            cats[eg["label"]] = 1.0
        elif answer == "reject":
            cats[eg["label"]] = 0.0
        eg = copy.deepcopy(eg)
        eg["cats"] = cats
        result.append(eg)
    if converted:
        log(f"PREPROCESS: Converted {converted} examples with multiple-choice options to Doc.cats dictionaries.")
    return result


# Timing ------------------------------------------------------------------------------------


class TimedPipeline:
    """A pipeline whose `pipe` results count the time spent producing them."""

    def __init__(self, nlp):
        self._nlp = nlp
        self.inside = 0.0

    def __getattr__(self, name):
        return getattr(self._nlp, name)

    def pipe(self, *args, **kwargs):
        return _TimedIter(self, self._nlp.pipe(*args, **kwargs))


class _TimedIter:
    def __init__(self, owner, it):
        self.owner, self.it = owner, it

    def __iter__(self):
        return self

    def __next__(self):
        start = time.perf_counter()
        try:
            return next(self.it)
        finally:
            self.owner.inside += time.perf_counter() - start


def run_step(step, nlp, make_data, repeat=3):
    """Best of `repeat` runs: (total, inside nlp.pipe, outside, output)."""
    best = None
    for _ in range(repeat):
        data = make_data()
        timed_nlp = TimedPipeline(nlp)
        start = time.perf_counter()
        out = list(step(timed_nlp, data))
        total = time.perf_counter() - start
        result = (total, timed_nlp.inside, total - timed_nlp.inside, out)
        if best is None or result[2] < best[2]:
            best = result
    return best




def report_pipe(name, cpp, py):
    print(f"{name} (inside nlp.pipe): C++ {cpp[1]:.3f} s, Python {py[1]:.3f} s")
    print(f"{name} (outside nlp.pipe): C++ {cpp[2]:.3f} s, Python {py[2]:.3f} s, ratio {py[2] / cpp[2]:.2f}")


def report(name, cpp, py):
    print(f"{name}: C++ {cpp:.3f} s, Python {py:.3f} s, ratio {py / cpp:.2f}")


# Data --------------------------------------------------------------------------------------


def make_texts(rng):
    tasks = []
    for n in range(N_TEXTS):
        sentences = []
        for _ in range(rng.randint(3, 5)):
            words = rng.choices(WORDS, k=rng.randint(6, 14))
            sentences.append(" ".join(words).capitalize() + ".")
        text = " ".join(sentences)
        # two spans on whole words: the first word and one in the middle
        first = text.index(" ")
        middle = text.index(" ", len(text) // 2) + 1
        end = text.find(" ", middle)
        end = end if end != -1 else len(text) - 1
        spans = [{"start": 0, "end": first, "label": "A"}, {"start": middle, "end": end, "label": "B"}]
        tasks.append(set_hashes({"text": text, "spans": spans, "meta": {"id": n}}))
    return tasks


def make_answers(rng):
    options = [{"id": i, "text": f"option {i}"} for i in range(N_OPTIONS)]
    answers = []
    for n in range(N_ANSWERS):
        answers.append({
            "text": f"answer {n}",
            "options": copy.deepcopy(options),
            "accept": rng.sample(range(N_OPTIONS), rng.randint(0, 3)),
            "answer": rng.choice(["accept", "accept", "reject", "ignore"]),
            "meta": {"n": n},
        })
    return answers


def main():
    rng = random.Random(0)
    tasks = make_texts(rng)
    nlp = spacy.blank("en")
    nlp.add_pipe("sentencizer")

    cpp = run_step(lambda n, d: split_sentences(n, d), nlp, lambda: tasks)
    py = run_step(lambda n, d: py_split_sentences(n, d), nlp, lambda: tasks, repeat=2)  # ~25 s a run
    assert cpp[3] == py[3], "split_sentences results differ"
    print(f"split_sentences: {len(tasks)} texts, {len(cpp[3])} sentence tasks")
    report_pipe("split_sentences", cpp, py)

    fresh = lambda: copy.deepcopy(tasks)  # noqa: E731 (add_tokens changes the tasks in place)
    cpp_tok = run_step(lambda n, d: add_tokens(n, d), nlp, fresh)
    py_tok = run_step(lambda n, d: py_add_tokens(n, d), nlp, fresh)
    assert cpp_tok[3] == py_tok[3], "add_tokens results differ"
    report_pipe("add_tokens", cpp_tok, py_tok)
    print(f"split_sentences + add_tokens (outside nlp.pipe): C++ {cpp[2] + cpp_tok[2]:.3f} s, "
          f"Python {py[2] + py_tok[2]:.3f} s, ratio {(py[2] + py_tok[2]) / (cpp[2] + cpp_tok[2]):.2f}")

    answers = make_answers(rng)
    cpp_t, cpp_out = timed(lambda: convert_options_to_cats(answers))
    py_t, py_out = timed(lambda: py_convert_options_to_cats(answers))
    assert cpp_out == py_out, "convert_options_to_cats results differ"
    report("convert_options_to_cats", cpp_t, py_t)


if __name__ == "__main__":
    main()
