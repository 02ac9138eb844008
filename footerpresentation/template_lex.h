// The lexer of the template language; internal to the parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvi::footerpresentation::lex {

enum class ItemType {
  Error,  // val holds the message
  Bool,
  Char,  // printable ASCII character not otherwise used: ","
  CharConstant,
  Comment,
  Complex,
  Assign,   // =
  Declare,  // :=
  EOF_,
  Field,  // .Name
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  // keywords
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType type;
  std::string val;
};

// Lexes the whole source; the last item is EOF_ or Error.
std::vector<Item> lexAll(std::string_view input);

// How much of `s` the lexer takes as one number: sign, base prefix, digits,
// fraction, exponent and an imaginary 'i'.
std::size_t numberLength(std::string_view s);

}  // namespace corvi::footerpresentation::lex
