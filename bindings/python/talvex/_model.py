"""The card rules' rows, as the C++ card rules generate them into card_model.json: card types,
cascade codes, the results of talvex.h with their texts, and the key-masking rules. Nothing in
the binding restates these facts; it reads them here."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict

__all__ = ["MODEL", "CARD_TYPES", "CASCADE", "CLASSIC", "STATUS_TEXTS", "STATUSES", "KEY_MASKING"]

MODEL: Dict[str, Any] = json.loads((Path(__file__).resolve().parent / "card_model.json").read_text("utf-8"))
CARD_TYPES = MODEL["card_types"]
CASCADE = MODEL["cascade"]
CLASSIC = MODEL["classic"]
STATUSES: Dict[str, int] = {s["name"]: s["value"] for s in MODEL["statuses"]}
STATUS_TEXTS: Dict[int, str] = {s["value"]: s["text"] for s in MODEL["statuses"]}
KEY_MASKING = MODEL["key_masking"]
