"""The annotation loop on a bundled data set: what `make demo` runs.

For now the loop's first stage: the bundled texts are read, hashed, and
passed through the stream filters (empty inputs, duplicates); the counts of
what was kept and dropped are printed.
"""
import argparse
from pathlib import Path

import srsly

from tessary.components.loaders import get_stream
from tessary.util import msg

DATA = Path(__file__).parent / "data" / "news.jsonl"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=DATA, help="JSONL file of texts (default: the bundled news texts)")
    args = parser.parse_args(argv)

    records = list(srsly.read_jsonl(args.data))
    kept = list(get_stream(str(args.data), rehash=True, dedup=True, input_key="text"))
    empty = sum(1 for r in records if not r.get("text"))
    msg.good(f"Read {len(records)} records from {args.data.name}")
    msg.text(f"Empty texts dropped: {empty}")
    msg.text(f"Duplicates dropped: {len(records) - empty - len(kept)}")
    msg.text(f"Tasks left for annotation: {len(kept)}")


if __name__ == "__main__":
    main()
