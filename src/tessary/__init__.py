"""tessary: stream, model and feed components of an annotation tool."""

# Import order. Each module imports only modules of the layers above its own
# (or, within a layer, ones listed before it), so that any module imports
# first in a fresh interpreter and no import cycle can leave one half made:
#
# 1. src/core, the C++ every extension links; it imports only the standard
#    library and, lazily, srsly.
# 2. Leaves: _constants (the hash key names and the keys the hashes cover)
#    and types in Python; the extensions _terminal and errors; then _hashing,
#    which reads _constants and types. None of them imports util.
# 3. The Python host files: app; util (re-exports _constants, binds
#    set_hashes to _hashing's and visible_text to _terminal's); then
#    components.stream, components.validate and components.db.
# 4. The components: filters, sorters, progress, printers and preprocess;
#    then loaders (filters, app) and feeds (filters, errors, stream,
#    validate).
# 5. The models: ner, dep, tag and textcat (textcat reads preprocess).
#
# A compiled module that is part of the build and fails to import is an
# error, never a reason to fall back to a slower Python path.

__version__ = "0.1.0"
