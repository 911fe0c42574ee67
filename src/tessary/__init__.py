"""tessary: stream, model and feed components of an annotation tool."""

__version__ = "0.1.0"
