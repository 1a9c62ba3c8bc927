"""``python -m kelvora``: the kelvora command."""

from .cli import run

run()
