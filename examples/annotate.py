"""The annotation loop on a bundled data set: what `make demo` runs.

For now the loop's first stage: the bundled texts are read, hashed, and
passed through the stream filters (empty inputs, duplicates); the counts of
what was kept and dropped are printed.
"""
import argparse
from pathlib import Path

import srsly

from tessary.components.filters import filter_duplicates, filter_empty
from tessary.util import msg, set_hashes

DATA = Path(__file__).parent / "data" / "news.jsonl"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=DATA, help="JSONL file of texts (default: the bundled news texts)")
    args = parser.parse_args(argv)

    records = list(srsly.read_jsonl(args.data))
    hashed = (set_hashes(task) for task in records)
    stream = filter_duplicates(filter_empty(hashed, "text"), by_input=True, warn_fn=msg.warn)
    kept = list(stream)
    empty = sum(1 for r in records if not r.get("text"))
    msg.good(f"Read {len(records)} records from {args.data.name}")
    msg.text(f"Empty texts dropped: {empty}")
    msg.text(f"Duplicates dropped: {len(records) - empty - len(kept)}")
    msg.text(f"Tasks left for annotation: {len(kept)}")


if __name__ == "__main__":
    main()
