// Running a parsed template: the part of the language the footer
// allow-list leaves (text, output actions, if/else, constants, the
// comparison and logic built-ins and registered functions), with output
// escaped for the HTML context it lands in, as Go's html/template does.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "footerpresentation/template_tree.h"

namespace corvi::footerpresentation {

// A value during execution.
struct Value {
  enum class Kind { Bool, Int, Float, Complex, String, HTML };
  Kind kind = Kind::String;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  std::complex<double> c;
  std::string s;  // String, and HTML: markup trusted as written

  static Value ofBool(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
  }
  static Value ofString(std::string v) {
    Value x;
    x.s = std::move(v);
    return x;
  }
  static Value ofHTML(std::string v) {
    Value x;
    x.kind = Kind::HTML;
    x.s = std::move(v);
    return x;
  }
};

using TemplateFunc = std::function<base::Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, TemplateFunc, std::less<>>;

// Checks the tree as html/template's escaper does before any run, over
// every branch: each output has one context whichever branches ran before
// it (not an ambiguous part of a URL), {{if}}, {{with}} and {{range}}
// branches end in the same context, and the template ends in HTML text.
// The error text says what was wrong ("template: footer: ...").
base::Error checkContexts(const ListNode& root);

// Runs the tree, escaping each output for the context checkContexts finds
// for it; what checkContexts refuses does not run. An error of a function
// ends the run and is returned as is; other failures (an unsupported node
// or built-in, a value in a script or style context, wrong argument types)
// are errors of their own.
base::Result<std::string> executeTemplate(const ListNode& root, const FuncMap& funcs);

}  // namespace corvi::footerpresentation
