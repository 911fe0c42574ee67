// Terminal-safe text for the package's Python layer: tessary.util.visible_text
// is the core's visible_text, the one the printers and loaders print through.
#include "core/core.hpp"

namespace tessary {
namespace {

// Passes the one argument straight to the core's visible_text and returns its result unchanged, so
// the promise that an unescaped text comes back as the same object rests on that function.
py::object visible_text_of(Args& a) { return visible_text(a[0]); }

// The registration record for the module function: the name Python sees, the signature and
// docstring shown by help(), and the handler above.
const Def kVisibleTextDef{
    "visible_text",
    "visible_text(text: str) -> str\n\n"
    "The text as a terminal shows it rather than acts on it: each control\n"
    "character (C0 other than line end and tab, DEL, C1) and each lone\n"
    "surrogate, which UTF-8 cannot encode, is written as the escape repr gives\n"
    "it (\\r, \\x1b, \\x7f, \\x9b, \\ud800); everything else is kept.\n"
    "Print text from a user's file (a path, a line, a key) through it.\n\n"
    "text (str): The text.\n"
    "RETURNS (str): The visible text; the same object when nothing is escaped.",
    visible_text_of,
    1};

}  // namespace
}  // namespace tessary

// The body runs once, when the extension module is first imported.
TESSARY_MODULE(_terminal, m) {
  using namespace tessary;
  // The core is set up before anything is registered on the module, as in the module bodies of the
  // other files.
  init_core();
  m.doc() =
      "Terminal-safe text: visible_text shows the control characters and lone surrogates of a text from a "
      "user's file as escapes, so that printing it cannot move the cursor, overwrite a line, set a title or "
      "plant a link, nor fail to encode. tessary.util offers it to the package's Python code.";
  // Adds visible_text to the module under the name given in kVisibleTextDef.
  def_function(m, kVisibleTextDef);
}
