"""Depth filters: a chain written as text, and filtering frames or arrays.

A chain is a comma-separated list of filters, each optionally followed by
its parameters as ``:key=value`` (see ``FILTERS``)::

    default                          threshold, temporal and flying
    threshold:amplitude=80,flying    only those two
    default,spatial                  the default chain and spatial smoothing
    flying:ratio=0.06,temporal:alpha=0.3:persistence=0
    none                             no filter

The filters run in a fixed order (threshold, temporal, flying, spatial, fill)
whatever the order of the text. Their rules are in ``KelvoraDepthFilters.hpp``
and in ``docs/filters.md``: rejected pixels get depth 0 (the depth plane's
invalid value) and confidence 0.

``Camera(filters=...)`` or ``Camera.set_filters(...)`` makes a camera deliver
frames already filtered; ``DepthFilter`` filters arrays (``apply``) or the
frames of a stream in turn, keeping the temporal filter's history.
"""

from __future__ import annotations

import re

import numpy as np

import KelvoraDepthCamera as K

#: Each filter's parameters: text key -> (attribute, type).
FILTERS: dict[str, dict[str, tuple[str, type]]] = {
    "threshold": {"amplitude": ("min_amplitude", float), "min": ("min_depth_mm", float),
                  "max": ("max_depth_mm", float), "confidence": ("min_confidence", float)},
    "flying": {"ratio": ("ratio", float)},
    "spatial": {"ratio": ("ratio", float)},
    "temporal": {"alpha": ("alpha", float), "ratio": ("ratio", float),
                 "persistence": ("persistence", int)},
    "fill": {},
}

# Numbers as the virtual camera's text takes them: digits with an optional
# fraction; no sign, exponent, underscore or words such as "nan". Whole
# numbers of nine digits at most, so none overflows the library's int.
_DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]*)?|\.[0-9]+")
_WHOLE = re.compile(r"[0-9]+")

#: What a caller may pass where a chain is expected.
ChainLike = K.DepthFilterChain | str | None

#: One line for a command's help.
HELP = ("depth filters, e.g. 'default', 'threshold:amplitude=80,flying', 'default,fill' "
        "(filters: " + ", ".join(FILTERS) + ")")


def parse_chain(text: str) -> K.DepthFilterChain:
    """The chain ``text`` describes (see the module); ValueError names what
    does not fit."""
    chain = K.DepthFilterChain()
    items = [item.strip() for item in text.split(",")]
    if items == ["none"]:
        return chain
    named: set[str] = set()  # filters the text has set up so far
    for item in items:
        if not item:
            raise ValueError(f"empty filter in {text!r}")
        name, *settings = [part.strip() for part in item.split(":")]
        if name == "default":
            if settings:
                raise ValueError("'default' takes no parameters; name the filter instead")
            # Filters named before keep their parameters, as they do when
            # named after: the order of the text does not matter.
            defaults = K.DepthFilterChain.defaults()
            for each in ("threshold", "temporal", "flying"):
                if each not in named:
                    setattr(chain, each, getattr(defaults, each))
                    named.add(each)
            continue
        if name == "none":
            raise ValueError(f"'none' (no filter) stands alone, not in a chain: {text!r}")
        if name not in FILTERS:
            raise ValueError(f"unknown filter {name!r}; known: default, none, "
                             + ", ".join(FILTERS))
        params = getattr(chain, name)
        params.enabled = True
        named.add(name)
        for setting in settings:
            key, eq, value = setting.partition("=")
            if not eq or key.strip() not in FILTERS[name]:
                known = ", ".join(FILTERS[name]) or "none"
                raise ValueError(f"{name} takes key=value parameters ({known}), not {setting!r}")
            attribute, kind = FILTERS[name][key.strip()]
            number = value.strip()
            pattern = _WHOLE if kind is int else _DECIMAL
            what = "a whole number" if kind is int else "a plain decimal number"
            if not pattern.fullmatch(number) or len(number) > (9 if kind is int else 12):
                raise ValueError(f"{name} {key.strip()} must be {what}, not {number!r}")
            setattr(params, attribute, kind(number))
        setattr(chain, name, params)
    try:
        chain.check()
    except ValueError as error:  # the library names the fields; the text has keys
        message = str(error)
        for filter_name, keys in FILTERS.items():
            for key, (attribute, _) in keys.items():
                message = message.replace(f"{filter_name} {attribute} ", f"{filter_name} {key} ")
        raise ValueError(message) from None
    return chain


def as_chain(chain: ChainLike) -> K.DepthFilterChain | None:
    """A chain from a chain, its text or None (no filters: None)."""
    if chain is None:
        return None
    parsed = parse_chain(chain) if isinstance(chain, str) else chain
    if not isinstance(parsed, K.DepthFilterChain):
        raise TypeError(f"filters are a DepthFilterChain or its text, not {type(chain).__name__}")
    parsed.check()
    return parsed if parsed.any() else None


class DepthFilter:
    """A chain for a stream of frames of one size; ``apply`` filters one
    frame's planes in place (float32 arrays), ``filtered`` returns filtered
    copies and leaves the planes alone."""

    def __init__(self, chain: ChainLike, width: int, height: int) -> None:
        self.chain = as_chain(chain) or K.DepthFilterChain()
        self._filter = K.DepthFilter(self.chain, width, height)

    def apply(self, depth: np.ndarray, amplitude: np.ndarray | None = None,
              confidence: np.ndarray | None = None) -> None:
        self._filter.apply(depth, amplitude, confidence)

    def filtered(self, depth: np.ndarray, amplitude: np.ndarray | None = None,
                 confidence: np.ndarray | None = None
                 ) -> tuple[np.ndarray, np.ndarray | None]:
        """Filtered copies of depth and confidence (None without one)."""
        out = np.array(depth, dtype=np.float32, order="C", copy=True)
        conf = None if confidence is None else np.array(confidence, dtype=np.float32,
                                                        order="C", copy=True)
        amp = None if amplitude is None else np.ascontiguousarray(amplitude, dtype=np.float32)
        self._filter.apply(out, amp, conf)
        return out, conf

    def reset(self) -> None:
        """Forgets the temporal history, as at a new stream."""
        self._filter.reset()


__all__ = ["FILTERS", "HELP", "ChainLike", "DepthFilter", "as_chain", "parse_chain"]
