#include "env_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "scoped_variables.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;

struct EntriesCase {
  const char* what;
  std::string text;
  EnvEntries want;
};

void expectEntries(const std::vector<EntriesCase>& cases) {
  for (const EntriesCase& c : cases) {
    SCOPED_TRACE(c.what);
    EnvEntries got;
    const Error err = parseEnvText(c.text, got);
    EXPECT_EQ(err.message, "");
    EXPECT_EQ(got, c.want);
  }
}

TEST(EnvParserTest, StatementsAndKeys) {
  expectEntries({
      {"comments, blank lines, indentation",
       "# head\n\n  A=1\n\t# indented comment\nB=2 \n",
       {{"A", "1"}, {"B", "2"}}},
      {"comment on the last line without line feed", "A=1\n# end", {{"A", "1"}}},
      {"Unicode white space before a statement",
       "\xe2\x80\x83"
       "A=1\n\xe3\x80\x80"
       "B=2\n\xe2\x80\xa8"
       "C=3",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"export and blanks dropped",
       "export A=1\nexport \t B=2\nexport\xc2\xa0"
       "C=3",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"keys that merely start with export",
       "exportX=1\nexport=2",
       {{"exportX", "1"}, {"export", "2"}}},
      {"colon as separator, trailing blanks of the key dropped",
       "A:1\nB \t: 2\n",
       {{"A", "1"}, {"B", "2"}}},
      {"dots, underscores, inner blanks and Latin-1 bytes in keys",
       "a.b_c=1\nA B=2\n\xe9t\xe9=3\nx\xb2\xbd=4\n",
       {{"a.b_c", "1"}, {"A B", "2"}, {"\xe9t\xe9", "3"}, {"x\xb2\xbd", "4"}}},
      // C2 A0 decodes to a no-break space and is trimmed; A0 alone is a blank
      // to the walk but not white space, so it stays in the key.
      {"trailing white space of a key is trimmed as UTF-8",
       "K\xc2\xa0=1\nJ\xa0=2\n",
       {{"K", "1"}, {"J\xa0", "2"}}},
      {"later definition wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"separator first gives an empty key", "=x\n", {{"", "x"}}},
      {"last line without separator is a value of the empty key",
       "A=1\nlone ly  ",
       {{"A", "1"}, {"", "lone ly"}}},
      {"export alone on the last line", "export", {{"", "export"}}},
      {"CR LF line ends",
       "A=1\r\nB='x'\r\n# c\r\nC=\"y\"\r\nD=\r\n",
       {{"A", "1"}, {"B", "x"}, {"C", "y"}, {"D", ""}}},
      {"lone CR ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
  });
}

// What a value is made of is env_value's; here, where it starts and ends.
TEST(EnvParserTest, UnquotedValues) {
  expectEntries({
      {"blanks and a comment after the value",
       "TXT_DIR=/data/in   # input directory\n",
       {{"TXT_DIR", "/data/in"}}},
      {"blanks after the separator are not the value's, so its comment stays",
       "A=   # note\nB=#tag\n",
       {{"A", "# note"}, {"B", "#tag"}}},
      {"empty values", "A=\nB=   \nC=", {{"A", ""}, {"B", ""}, {"C", ""}}},
  });
}

TEST(EnvParserTest, QuotedValues) {
  expectEntries({
      {"double-quoted escapes", R"(A="a\nb\rc\td\\e\"f")", {{"A", "a\nb\rctd\\e\"f"}}},
      {"double-quoted over two lines", "A=\"one\ntwo\"\nB=2", {{"A", "one\ntwo"}, {"B", "2"}}},
      {"single-quoted taken as is", R"(A='a\nb\\c $X')", {{"A", R"(a\nb\\c $X)"}}},
      {"single-quoted over two lines", "A='x\ny'", {{"A", "x\ny"}}},
      {"the other quote is text",
       "A=\"it's\"\nB='say \"hi\"'",
       {{"A", "it's"}, {"B", "say \"hi\""}}},
      {"the rest of the line is the next statement",
       "A=\"x\" # c\nB='y' C=z\n",
       {{"A", "x"}, {"B", "y"}, {"C", "z"}}},
      // An escaped quote right before the closing one is trimmed with it,
      // leaving a lone trailing backslash.
      {"quote characters trimmed from both ends",
       R"(A="\"a\""
B='b\'')",
       {{"A", "\"a\\"}, {"B", "b\\"}}},
      {"bytes kept as they are", "A=\"caf\xe9\"\nB='\xff'", {{"A", "caf\xe9"}, {"B", "\xff"}}},
      {"empty quotes", "A=\"\"\nB=''", {{"A", ""}, {"B", ""}}},
  });
}

// How a reference expands is env_value's; here, which values expand and what
// they see.
TEST(EnvParserTest, Expansion) {
  struct Case {
    std::string line;  // the definition of B, after A=1
    std::string want;
  };
  const Case cases[] = {
      {"B=${A}x # c", "1x"},          // unquoted: expanded once its comment is cut
      {"B=$LATER", ""},               // a later definition is not seen
      {"B='$A'", "$A"},               // single-quoted: not expanded
      {"B=\"<${A}>\\$A\"", "<1>$A"},  // double-quoted: expanded after its escapes
      {"B=$A$A\nA=2", "11"},          // what A was when B was read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EnvEntries got;
    ASSERT_EQ(parseEnvText("A=1\n" + c.line + "\nLATER=x\n", got).message, "");
    EXPECT_EQ(got["B"], c.want);
  }
}

TEST(EnvParserTest, EveryUnicodeSpaceSeparatorStartsNoStatement) {
  for (const std::string& space : unicodeWhiteSpaceBeyondAscii()) {
    SCOPED_TRACE(testing::PrintToString(space));
    EnvEntries got;
    std::string text = space;
    text.append("A=1\n").append(space).append(space).append("B=2\n").append(space);
    ASSERT_EQ(parseEnvText(text, got).message, "");
    EXPECT_EQ(got, (EnvEntries{{"A", "1"}, {"B", "2"}}));
  }
}

TEST(EnvParserTest, ExpansionIsOnePassOverThisFileOnly) {
  EnvEntries got;
  ASSERT_EQ(parseEnvText("X=1\nA='$X'\nB=$A\nC=$C$X\nC=$C$C\n", got).message, "");
  EXPECT_EQ(got["B"], "$X");
  EXPECT_EQ(got["C"], "11");

  ScopedVariables vars;
  const std::string name = vars("PARSE_ONLY_ENV");
  ASSERT_EQ(::setenv(name.c_str(), "x", 1), 0);
  ASSERT_EQ(parseEnvText("A=[$" + name + "]", got).message, "");
  EXPECT_EQ(got["A"], "[]");
}

// A parse error names its place by line and shows at most the one byte that
// a key may not hold, as the Latin-1 character it was judged as.
TEST(EnvParserTest, Errors) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"hyphen in a key", "OK=1\nA-B=1\n",
       R"(unexpected character "-" in variable name near "line 2")"},
      {"line without separator: the line feed, on the line it ends", "A=1\n\nlonely\nB=2\n",
       R"(unexpected character "\n" in variable name near "line 3")"},
      {"byte-order mark",
       "\xef\xbb\xbf"
       "A=1\n",
       "unexpected character \"\xc2\xbb\" in variable name near \"line 1\""},
      // Keys are walked byte by byte as Latin-1: the first byte of "é" (C3,
      // "Ã") is a letter, the second (A9, "©") is not.
      {"UTF-8 accented letter in a key", "\xc3\xa9=1\n",
       "unexpected character \"\xc2\xa9\" in variable name near \"line 1\""},
      {"export and blanks before a line feed", "export \nA=1",
       R"(unexpected character "\n" in variable name near "line 1")"},
      {"bad bytes shown as Latin-1 characters", "A\x85\x80=1",
       R"(unexpected character "\u0080" in variable name near "line 1")"},
      {"multiplication sign is not a letter", "\xd7=1",
       "unexpected character \"\xc3\x97\" in variable name near \"line 1\""},
      {"NUL in a key", "A\0=1"s, R"(unexpected character "\x00" in variable name near "line 1")"},
      {"line ends are LF, CR LF and a lone CR; LF CR is two", "A=1\r\nB=2\rC=3\n\rD='x'E-F=1",
       R"(unexpected character "-" in variable name near "line 5")"},
      {"export and blanks at the end", "A=1\nexport \t\xc2\xa0", "zero length string"},
      {"export and a blank only", "export ", "zero length string"},
      {"value never closed: the line of its opening quote", "A=1\r\nexport B :  'x\nC=1\n",
       R"(unterminated quoted value "line 2")"},
      {"never closed, empty key", "X=1\n='x", R"(unterminated quoted value "line 2")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvEntries got{{"stale", "1"}};
    EXPECT_EQ(parseEnvText(c.text, got).message, c.message);
    EXPECT_TRUE(got.empty());
  }
}

// Files that hold secrets in the shapes that once put them into a message:
// a quote gone wrong before a later value, a key text that was a value's
// line. Each is written with LF, CR LF and lone CR line ends; a lone CR is
// a blank inside a key, so a key walk passes it and some files fail further
// on, or not at all. Every message is the expected one, and no piece of a
// secret is in it.
TEST(EnvParserTest, SecretsNeverReachAMessage) {
  struct Case {
    const char* what;
    std::string head;                // before the lines, as it is
    std::vector<std::string> lines;  // each ended by the line end tried
    std::string secret;
    std::string withLf;  // the message with LF and with CR LF; empty: no error
    std::string withCr;  // with a lone CR
  };
  const std::string unexpected = "unexpected character ";
  const std::string near = " in variable name near ";
  const std::string lf = unexpected + R"("\n")" + near;
  const Case cases[] = {
      {"an earlier quote left open runs to a later multi-line value's quote",
       "",
       {"GREETING=\"hello", "TOKENS=\"", "tok_S3cretValue42", "\""},
       "tok_S3cretValue42",
       lf + R"("line 3")",
       unexpected + R"("\"")" + near + R"("line 4")"},
      {"a value ending in a backslash does the same",
       "",
       {R"(WINDIR="C:\data\")", "TOKENS=\"", "tok_S3cretValue42", "\""},
       "tok_S3cretValue42",
       lf + R"("line 3")",
       unexpected + R"("\"")" + near + R"("line 4")"},
      {"so does a first line ended by a lone carriage return",
       "GREETING=\"hello\r",
       {"TOKENS=\"", "tok_S3cretValue42", "\""},
       "tok_S3cretValue42",
       lf + R"("line 3")",
       unexpected + R"("\"")" + near + R"("line 4")"},
      {"a private key pasted without quotes",
       "",
       {"TLS_KEY=-----BEGIN PRIVATE KEY-----", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw/ggSjAgEAAoI",
        "ZmFrZSBrZXkgYnl0ZXM=", "-----END PRIVATE KEY-----"},
       "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcw",
       unexpected + R"("/")" + near + R"("line 2")",
       unexpected + R"("/")" + near + R"("line 2")"},
      {"the second line of an unquoted value",
       "",
       {"PASSPHRASE=correct horse", "battery staple", "DB_HOST=db1"},
       "battery staple",
       lf + R"("line 2")",
       ""},
      {"a hyphen in the key of a password",
       "",
       {"DB-PASSWORD=Xq9zK7pw # c", "X=1"},
       "Xq9zK7pw",
       unexpected + R"("-")" + near + R"("line 1")",
       unexpected + R"("-")" + near + R"("line 1")"},
      {"the same after a colon",
       "",
       {"OK=1", "DB-PASSWORD: Xq9zK7pw"},
       "Xq9zK7pw",
       unexpected + R"("-")" + near + R"("line 2")",
       unexpected + R"("-")" + near + R"("line 2")"},
      {"a later line's value read as a key",
       "",
       {"GREETING=\"hello", "DB_PASSWORD=\"Xq9zK7pw\""},
       "Xq9zK7pw",
       unexpected + R"("\"")" + near + R"("line 2")",
       unexpected + R"("\"")" + near + R"("line 2")"},
      {"a statement after a value closed on its line",
       "",
       {"A=\"x\" B-C=Xq9zK7pw"},
       "Xq9zK7pw",
       unexpected + R"("-")" + near + R"("line 1")",
       unexpected + R"("-")" + near + R"("line 1")"},
      {"a quote among the key's bytes",
       "",
       {"DB_PASS\"WORD=Xq9zK7pw"},
       "Xq9zK7pw",
       unexpected + R"("\"")" + near + R"("line 1")",
       unexpected + R"("\"")" + near + R"("line 1")"},
      {"a value never closed",
       "",
       {"X=1", "DB_PASSWORD=\"Xq9zK7pw", "Y=1"},
       "Xq9zK7pw",
       R"(unterminated quoted value "line 2")",
       R"(unterminated quoted value "line 2")"},
      {"a value closed only by an escaped quote",
       "",
       {R"(PASSWORD="Xq9zK7pw\")", "B=1"},
       "Xq9zK7pw",
       R"(unterminated quoted value "line 1")",
       R"(unterminated quoted value "line 1")"},
  };
  for (const Case& c : cases) {
    for (const std::string end : {"\n", "\r\n", "\r"}) {
      SCOPED_TRACE(std::string(c.what) + ", lines ended by " + testing::PrintToString(end));
      std::string text = c.head;
      for (const std::string& line : c.lines) text += line + end;
      EnvEntries got;
      const std::string message = parseEnvText(text, got).message;
      EXPECT_EQ(message, end == "\r" ? c.withCr : c.withLf);
      for (size_t at = 0; at + 4 <= c.secret.size(); ++at) {
        EXPECT_EQ(message.find(c.secret.substr(at, 4)), std::string::npos)
            << message << " shows part of " << c.secret;
      }
    }
  }
}

// Random files: pieces that are easy to get wrong, then definitions of
// secrets in the forms a file may hold them. Whatever the pieces do to the
// parse, no byte of a secret reaches a message, and a message is one line.
TEST(EnvParserTest, ErrorsNeverShowSecrets) {
  const char* seedText = std::getenv("KEYSPLIT_RANDOM_SEED");
  const uint64_t seed = seedText && *seedText ? std::strtoull(seedText, nullptr, 10) : 20241216;
  std::mt19937_64 rng(seed);
  const auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> pieces = {
      "\"",       "'",
      "\\",       "\\\"",
      "$",        "${",
      "${A",      "export ",
      "export",   "\0"s,
      "\r",       "\r\n",
      "\n\r",     "\n",
      " ",        "=",
      ":",        "#",
      "A",        "A-B",
      "A=\"x",    "A='x",
      "A=\"x\" ", "\xef\xbb\xbf",
      "\xc2\x85", "\xe2\x80\xa8",
      "B=\\$C",
  };
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\r"};
  const std::string core = "0123456789QWXZJKV";
  int errors = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t n = below(6); n > 0; --n) text += pieces[below(pieces.size())];
    std::vector<std::string> secrets;
    for (size_t n = 1 + below(4); n > 0; --n) {
      std::string secret = "pw-";
      for (int k = 0; k < 10; ++k) secret += core[below(core.size())];
      secrets.push_back(secret);
      // What stands before the key, between key and secret, and after it.
      const struct {
        const char* before;
        const char* between;
        const char* after;
      } forms[] = {
          {"", "=\"", "\""},    {"", "='", "'"}, {"", "=", ""},
          {"export ", "=", ""}, {"", ": ", ""},  {"", " = ", " # c"},
          {"", "=\"", ""},      {"", "=", "\""}, {"", "-X='", "'"},
      };
      const auto& form = forms[below(std::size(forms))];
      text.append(form.before).append("SECRET_").append(std::to_string(n)).append(form.between);
      text.append(secret).append(form.after).append(ends[below(ends.size())]);
    }
    EnvEntries got;
    const std::string message = parseEnvText(text, got).message;
    if (message.empty()) continue;
    ++errors;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " +
                 testing::PrintToString(text));
    EXPECT_EQ(message.find_first_of("\n\r"), std::string::npos) << message;
    for (const std::string& secret : secrets) {
      // No piece of it either: every five characters of its random part.
      for (size_t at = 3; at + 5 <= secret.size(); ++at) {
        ASSERT_EQ(message.find(secret.substr(at, 5)), std::string::npos)
            << message << " shows part of " << secret;
      }
    }
  }
  // Most files fail somewhere; the test is about those.
  EXPECT_GT(errors, 1000);
}

}  // namespace
