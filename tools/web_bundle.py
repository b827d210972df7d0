#!/usr/bin/python3
"""Writes bundle.json for the web page (`make web`): the size and SHA-256 of
each file the page downloads, so that it can tell a missing, truncated or
damaged file from a good one instead of booting garbage.

    tools/web_bundle.py OUT FILE...

Names are stored without their folder: the page fetches them from its own.
"""

import hashlib
import json
import sys
from pathlib import Path


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: tools/web_bundle.py OUT FILE...")
    out, files = Path(sys.argv[1]), [Path(p) for p in sys.argv[2:]]
    entries = {}
    for path in files:
        data = path.read_bytes()
        entries[path.name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    out.write_text(json.dumps({"files": entries}, indent=2) + "\n")


if __name__ == "__main__":
    main()
