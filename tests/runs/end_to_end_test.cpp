// Runs the real binary in scratch directories and checks its one log line,
// exit status, silence on standard error and the bytes of every output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>

#include "run_keysplit.h"
#include "test_util.h"
#include "workspace.h"

namespace {

class EndToEndTest : public ::testing::Test, public Workspace {};

TEST_F(EndToEndTest, SplitsEveryInputInNameOrder) {
  put("in/B.TXT", "m;from B\r\nshared;B1\n");
  put("in/A.TXT", "10;x\n20;y\n10;z\nm;from A\nshared;A1\nlast");
  put("in/a.TXT", "shared;a1\n");
  put("in/lower.txt", "ignored;1\n");
  put("in/TR_old.txt", "left alone\n");
  RunOptions o;
  o.args = {"--help", "ignored"};
  RunResult r = run("in", o);
  expectSuccess(r);
  EXPECT_EQ(outputs(), (Outputs{
                           {"TR_10.txt", "10;x\n10;z\n"},
                           {"TR_20.txt", "20;y\n"},
                           {"TR_last.txt", "last\n"},
                           {"TR_m.txt", "m;from B\n"},        // B.TXT after A.TXT
                           {"TR_shared.txt", "shared;a1\n"},  // a.TXT last: bytes order
                           {"TR_old.txt", "left alone\n"},
                       }));
  // A second run over its own outputs gives the same result.
  expectSuccess(run());
  EXPECT_EQ(outputs()["TR_10.txt"], "10;x\n10;z\n");
}

TEST_F(EndToEndTest, DirectoryPartIsAPatternToo) {
  mkdirs("d1");
  mkdirs("d2");
  mkdirs("x1");
  put("d2/B.TXT", "k;2\n");
  put("d1/A.TXT", "k;1\n");
  put("x1/C.TXT", "k;3\n");
  expectSuccess(run("d[0-9]/"));
  EXPECT_EQ(get("d1/TR_k.txt"), "k;1\n");
  EXPECT_EQ(get("d2/TR_k.txt"), "k;2\n");
  EXPECT_FALSE(has("x1/TR_k.txt"));
}

TEST_F(EndToEndTest, DriverMessages) {
  put("file", "");
  mkdirs("lower");
  put("lower/a.txt", "k;1\n");
  put("A.TXT", "a;1\n");
  mkdirs("TR_a.txt");
  const struct {
    const char* txtDir;
    std::string message;
  } cases[] = {
      {nullptr, "Error - La variable TXT_DIR no está definida en el entorno."},
      {"", "Error - La variable TXT_DIR no está definida en el entorno."},
      {"missing/./", "Error - No se encontraron archivos .txt en la carpeta: missing/./"},
      {"file", "Error - No se encontraron archivos .txt en la carpeta: file"},
      {"lower//", "Error - No se encontraron archivos .txt en la carpeta: lower//"},
      {"in[", "Error - buscando archivos .txt: syntax error in pattern"},
      // A "/" ends a level even inside brackets.
      {"in/[q/]", "Error - buscando archivos .txt: syntax error in pattern"},
      // Shown as set, but like every message trimmed of white space.
      {" missing \t", "Error - No se encontraron archivos .txt en la carpeta:  missing"},
      // Inputs in the working directory, and their outputs, are named bare.
      {".",
       "Error - procesando archivo A.TXT: al crear el archivo TR_a.txt: open TR_a.txt: Is a "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.txtDir ? c.txtDir : "(unset)");
    expectFatal(run(c.txtDir), c.message);
  }
}

TEST_F(EndToEndTest, FirstFailureEndsTheRun) {
  put("in/A.TXT", "a;1\nb;2\n");
  put("in/B.TXT", "b;B\nx/y;2\n");
  put("in/C.TXT", "c;3\n");
  expectFatal(run("./in/"),
              "Error - procesando archivo in/B.TXT: al crear el archivo TR_x/y.txt: "
              "open in/TR_x/y.txt: invalid file name");
  // A.TXT's outputs are complete; B.TXT's hold nothing of what was still
  // buffered; C.TXT was never opened.
  EXPECT_EQ(outputs(), (Outputs{{"TR_a.txt", "a;1\n"}, {"TR_b.txt", ""}}));
  EXPECT_FALSE(has("in/TR_x"));
}

TEST_F(EndToEndTest, InputFailures) {
  const struct {
    const char* what;
    std::function<void(Workspace&)> setUp;
    std::string message;
  } cases[] = {
      {"directory as input", [](Workspace& t) { t.mkdirs("in/SUB.TXT"); },
       "Error - procesando archivo in/SUB.TXT: al leer el archivo in/SUB.TXT: read in/SUB.TXT: "
       "Is a directory"},
      {"dangling symlink as input",
       [](Workspace& t) { ASSERT_EQ(::symlink("nowhere", (t.dir / "in/L.TXT").c_str()), 0); },
       "Error - procesando archivo in/L.TXT: al intentar abrir archivo in/L.TXT: open in/L.TXT: "
       "No such file or directory"},
      {"over-long line after good lines",
       [](Workspace& t) { t.put("in/A.TXT", "a;1\n" + std::string(65536, 'x') + "\n"); },
       "Error - procesando archivo in/A.TXT: al leer el archivo in/A.TXT: line too long"},
      {"directory where an output belongs",
       [](Workspace& t) {
         t.mkdirs("in/TR_a.txt");
         t.put("in/A.TXT", "a;1\n");
       },
       "Error - procesando archivo in/A.TXT: al crear el archivo TR_a.txt: open in/TR_a.txt: Is a "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    c.setUp(w);
    w.expectFatal(w.run(), c.message);
    // Nothing appears outside the input directory.
    EXPECT_EQ(listDir(w.dir.path()), (std::vector<std::string>{".env", "in"}));
  }
}

TEST_F(EndToEndTest, OpenFilesLimit) {
  SKIP_UNDER_WRAPPER();
  std::string keys;
  for (int i = 0; i < 40; ++i) keys += std::to_string(i) + ";v\n";
  put("in/A.TXT", keys);
  // Standard streams, the input, its directory and 15 outputs fill 20
  // descriptors.
  RunOptions tight;
  tight.limits.openFiles = {20, 20};
  expectFatal(run("in", tight),
              "Error - procesando archivo in/A.TXT: al crear el archivo "
              "TR_15.txt: open in/TR_15.txt: Too many open files");
  // A low soft limit is raised to the hard one.
  RunOptions raised;
  raised.limits.openFiles = {10, 100};
  expectSuccess(run("in", raised));
  EXPECT_EQ(outputs().size(), 40u);
  EXPECT_EQ(get("in/TR_39.txt"), "39;v\n");
}

// A standard descriptor that the run starts without is held by /dev/null,
// so that no output takes its number (and the log line, on descriptor 1).
// Standard output that fails otherwise does not change the outcome either.
TEST_F(EndToEndTest, StandardStreamsThatAreMissingOrFail) {
  SKIP_UNDER_WRAPPER();
  const struct {
    const char* what;
    std::vector<int> closed;
    RunOptions::Stdout stdoutMode;
  } cases[] = {
      {"standard input closed", {0}, RunOptions::Stdout::kCaptured},
      {"standard output closed", {1}, RunOptions::Stdout::kCaptured},
      {"standard error closed", {2}, RunOptions::Stdout::kCaptured},
      {"all three closed", {0, 1, 2}, RunOptions::Stdout::kCaptured},
      {"standard output a pipe without a reader", {}, RunOptions::Stdout::kBrokenPipe},
      {"standard output /dev/full", {}, RunOptions::Stdout::kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    w.put("in/A.TXT", "k;1\n");
    RunOptions o;
    o.closed = c.closed;
    o.stdoutMode = c.stdoutMode;
    const RunResult r = w.run("in", o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    if (c.stdoutMode == RunOptions::Stdout::kCaptured && c.closed != std::vector<int>{1} &&
        c.closed.size() < 3) {
      EXPECT_EQ(logMessage(r.out), kOk);
    }
    EXPECT_EQ(w.outputs(), (Outputs{{"TR_k.txt", "k;1\n"}}));
  }
  // The status of a run that fails stays its own.
  for (auto mode : {RunOptions::Stdout::kBrokenPipe, RunOptions::Stdout::kFull}) {
    RunOptions o;
    o.stdoutMode = mode;
    const RunResult r = run("nowhere", o);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "");
  }
}

// Where /dev/null cannot be opened to hold a missing standard descriptor,
// the run ends at once, with status 1 and no line, before it touches a file.
TEST_F(EndToEndTest, MissingStandardStreamWithoutDevNull) {
  SKIP_UNDER_WRAPPER();
  // /dev/null cannot be opened where /dev is empty.
  const PrivateMounts noDevices({tmpfsMount("/dev", "16k")});
  if (!noDevices.refused().empty()) {
    GTEST_SKIP() << "it needs a mount namespace with an empty /dev, which this machine refuses: "
                 << noDevices.refused();
  }
  for (const int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    Workspace w;
    w.put("in/A.TXT", "k;1\n");
    RunOptions o;
    o.closed = {fd};
    o.beforeExec = [&] { return noDevices.enter(); };
    const RunResult r = w.run("in", o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(w.outputs(), Outputs{});
  }
}

TEST_F(EndToEndTest, LogLineIsOneWrite) {
  // Standard output is a packet socket here: each write arrives as one
  // packet, so a line written in pieces would arrive as several.
  put("in/A.TXT", "k;1\n");
  RunOptions o;
  o.stdoutMode = RunOptions::Stdout::kPackets;
  RunResult r = run("in", o);
  EXPECT_EQ(r.outPackets.size(), 1u);
  expectSuccess(r);
  // A message with line breaks is one line, written at once too.
  mkdirs("in/X\nY.TXT");
  r = run("in", o);
  EXPECT_EQ(r.outPackets.size(), 1u);
  expectFatal(r,
              "Error - procesando archivo in/X\nY.TXT: al leer el archivo in/X\nY.TXT: read "
              "in/X\nY.TXT: Is a directory");
}

TEST_F(EndToEndTest, RunningOutOfMemoryEndsWithTheFailingStepsLine) {
  SKIP_UNDER_WRAPPER();
  if (kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // 15,000 keys need 60 MB of output buffers, far more than the limit; the
  // limit is reached after a few thousand, below common open-file limits.
  std::string keys;
  for (int i = 0; i < 15000; ++i) keys += "key" + std::to_string(100000 + i) + ";v\n";
  // Each value twice the one before: 16 bytes times 2^40 in the end.
  std::string doubling = "TXT_DIR=in\nV0=0123456789abcdef\n";
  for (int i = 1; i <= 40; ++i) {
    const std::string before = "V" + std::to_string(i - 1);
    doubling.append("V").append(std::to_string(i)).append("=${").append(before);
    doubling.append("}$").append(before).append("\n");
  }
  // 20,000 names of 250 bytes: the search holds each twice, as a name and
  // as a path, 10 MB that do not fit beside the program in 12 MB.
  auto manyLongNames = [](Workspace& t) {
    for (int i = 0; i < 20000; ++i) {
      const std::string name = std::string(240, 'n') + std::to_string(100000 + i) + ".TXT";
      const int fd = ::open((t.dir / ("in/" + name)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    }
  };
  const struct {
    const char* what;
    std::function<void(Workspace&)> setUp;
    rlim_t addressSpace;
    std::string line;
  } cases[] = {
      {"a buffer for each key", [&](Workspace& t) { t.put("in/A.TXT", keys); }, 24 << 20,
       "Error - procesando archivo in/A.TXT: Cannot allocate memory"},
      {"values that double", [&](Workspace& t) { t.put(".env", doubling); }, 24 << 20,
       "Error cargando el archivo .env: Cannot allocate memory"},
      // Sparse: a gigabyte that takes no room on the disk.
      {".env larger than memory",
       [](Workspace& t) { ASSERT_EQ(::truncate((t.dir / ".env").c_str(), 1 << 30), 0); }, 24 << 20,
       "Error cargando el archivo .env: Cannot allocate memory"},
      {"a search with too many matches", manyLongNames, 12 << 20,
       "Error - buscando archivos .txt: Cannot allocate memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace w;
    c.setUp(w);
    RunOptions o;
    o.limits.addressSpace = c.addressSpace;
    w.expectFatal(w.run("in", o), c.line);
  }
}

TEST_F(EndToEndTest, RunningOutOfMemoryWhileBuildingTheSearchPattern) {
  SKIP_UNDER_WRAPPER();
  if (kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  // A TXT_DIR of 4 MiB, doubled line by line: loading it takes about twice
  // that, joining it with "*.TXT" and searching about four times. Where the
  // one ends and the other begins depends on the build, so the limit rises
  // step by step; the first run that gets past .env must fail in the search
  // with the search's own line.
  std::string env = "TXT_DIR=0123456789abcdef\n";
  for (int i = 0; i < 18; ++i) env += "TXT_DIR=${TXT_DIR}${TXT_DIR}\n";
  put(".env", env);
  const std::string envFailed = "Error cargando el archivo .env: Cannot allocate memory";
  RunResult r;
  for (rlim_t mib = 8; mib <= 64; ++mib) {
    RunOptions o;
    o.limits.addressSpace = mib << 20;
    r = run(nullptr, o);
    // Too little room to start at all gives no line.
    if (!r.out.empty() && logMessage(r.out) != envFailed) break;
  }
  expectFatal(r, "Error - buscando archivos .txt: Cannot allocate memory");
}

// An input and an output on different file systems can have the same inode
// number and are still two files. Two small tmpfs, in a mount namespace of
// the test's own, number their files alike from the start.
TEST_F(EndToEndTest, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
  mkdirs("other");
  const PrivateMounts twoFileSystems(
      {tmpfsMount(dir / "in", "64k"), tmpfsMount(dir / "other", "64k")});
  if (!twoFileSystems.refused().empty()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << twoFileSystems.refused();
  }
  const auto at = [&](const std::string& rel) { return twoFileSystems.path(dir / rel); };
  // The first file on each.
  writeFile(at("in/TR_k.txt"), "old\n");
  writeFile(at("other/A.TXT"), "k;1\n");
  ASSERT_EQ(::symlink("../other/A.TXT", at("in/A.TXT").c_str()), 0);
  struct stat input, output;
  ASSERT_EQ(::stat(at("in/A.TXT").c_str(), &input), 0);
  ASSERT_EQ(::stat(at("in/TR_k.txt").c_str(), &output), 0);
  ASSERT_NE(input.st_dev, output.st_dev);
  if (input.st_ino != output.st_ino) {
    GTEST_SKIP() << "this kernel's tmpfs does not number each file system's inodes alike";
  }
  RunOptions o;
  o.beforeExec = [&] { return twoFileSystems.enter(); };
  expectSuccess(run("in", o));
  EXPECT_EQ(readFile(at("in/TR_k.txt")), "k;1\n");
  EXPECT_EQ(readFile(at("other/A.TXT")), "k;1\n");
}

TEST_F(EndToEndTest, DeepPatternIsSearchedInLinearMemory) {
  // 30,000 levels of "*/": a search that recursed per level, or copied the
  // pattern at every level, would need gigabytes. The first levels find
  // directories, so the search does go down.
  mkdirs("in/sub");
  put("in/sub/A.TXT", "k;1\n");
  std::string deep;
  for (int i = 0; i < 30000; ++i) deep += "*/";
  RunOptions o;
  if (testWrapper().empty() && !kUnderAddressSanitizer) o.limits.addressSpace = 64 << 20;
  expectFatal(run(deep.c_str(), o),
              "Error - No se encontraron archivos .txt en la carpeta: " + deep);
}

TEST_F(EndToEndTest, LargeEnvFileLoadsInLinearTime) {
  SKIP_UNDER_WRAPPER();
  // 300,000 variables load in well under a second, and in seconds under a
  // sanitizer on a busy machine. Set one by one, each copying the
  // environment built so far, 200,000 took two minutes.
  std::string env = "TXT_DIR=in\n";
  for (int i = 0; i < 300000; ++i) env += "VARIABLE_" + std::to_string(i) + "=value\n";
  put(".env", env);
  put("in/A.TXT", "k;1\n");
  RunOptions o;
  o.timeoutSeconds = 60;
  expectSuccess(run(nullptr, o));
}

TEST_F(EndToEndTest, RunsOnASmallStack) {
  SKIP_UNDER_WRAPPER();
  // A .env larger than one read, and an input with a line as long as allowed.
  put(".env", "TXT_DIR=in\n# " + std::string(200000, 'x') + "\n");
  put("in/A.TXT", "k;" + std::string(65533, 'v') + "\n");
  RunOptions o;
  o.limits.stackSize = 64 * 1024;
  expectSuccess(run(nullptr, o));
  EXPECT_EQ(get("in/TR_k.txt").size(), 65536u);
}

// A .env that does not parse (the parser's tests hold its cases) ends the
// run with the parser's message as its line, before anything is searched or
// written; here a quote left open runs to a later multi-line value's quote,
// and that value's secret line is read as a key: the line names it by its
// number alone.
TEST_F(EndToEndTest, EnvironmentFileProblems) {
  put("in/A.TXT", "k;1\n");
  put(".env", "TXT_DIR=in\nGREETING=\"hello\nTOKENS=\"\ntok_S3cretValue42\n\"\n");
  expectFatal(run(nullptr),
              "Error cargando el archivo .env: "
              "unexpected character \"\\n\" in variable name near \"line 4\"");
  EXPECT_FALSE(has("in/TR_k.txt"));
}

TEST_F(EndToEndTest, EnvironmentFileIsRequired) {
  put("in/A.TXT", "k;1\n");
  ASSERT_EQ(::unlink((dir / ".env").c_str()), 0);
  // Even with TXT_DIR already in the environment.
  expectFatal(run("in"), "Error cargando el archivo .env: open .env: No such file or directory");
  EXPECT_FALSE(has("in/TR_k.txt"));
}

TEST_F(EndToEndTest, TxtDirFromTheEnvironmentFile) {
  put("in/A.TXT", "k;1\n");
  // The not-found line shows TXT_DIR exactly as the file gave it.
  const struct {
    std::string env;
    const char* txtDir;  // in the process environment, or null
    std::string message;
  } cases[] = {
      {"TXT_DIR=in   # the inputs\n", nullptr, kOk},
      {"TXT_DIR=in\n", "missing", "Error - No se encontraron archivos .txt en la carpeta: missing"},
      {"TXT_DIR=in\n", "", "Error - La variable TXT_DIR no está definida en el entorno."},
      {"BASE=/no/where\nTXT_DIR=${BASE}/my dir # c # d\n", nullptr,
       "Error - No se encontraron archivos .txt en la carpeta: /no/where/my dir # c"},
      {"TXT_DIR=/no/\xf0\x9f\x98\x80 \xc2\xa0\n", nullptr,
       "Error - No se encontraron archivos .txt en la carpeta: /no/\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    put(".env", c.env);
    RunResult r = run(c.txtDir);
    EXPECT_EQ(logMessage(r.out), c.message);
    EXPECT_EQ(r.exitStatus, c.message == kOk ? 0 : 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(EndToEndTest, TimeZoneFromTheEnvironmentFile) {
  put("in/A.TXT", "k;1\n");
  // "UTC-14" is fourteen hours ahead of UTC; no other zone gives that hour
  // and date, so the line shows that the file's TZ was applied.
  put(".env", "TZ=UTC-14\nTXT_DIR=in\n");
  auto stamp = [](std::time_t t) {
    t += std::time_t{14} * 3600;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf);
  };
  const std::string before = stamp(std::time(nullptr));
  RunResult r = run(nullptr, {}, /*setTz=*/false);
  const std::string after = stamp(std::time(nullptr));
  ASSERT_EQ(logMessage(r.out), kOk);
  const std::string got = r.out.substr(0, 16);
  EXPECT_TRUE(got == before || got == after)
      << got << " not in [" << before << ", " << after << "]";
}

// Asked what it is, the tool answers on standard output and runs nothing:
// the directory it was typed in, outputs and all, stays as it was. Only the
// word alone asks; with anything else the arguments are ignored and it runs.
TEST_F(EndToEndTest, HelpAndVersionAnswerWithoutARun) {
  put("in/A.TXT", "k;new\n");
  put("in/TR_k.txt", "k;old\n");
  const Tree before = readTree(dir.path());
  const struct {
    const char* arg;
    std::string answer;
  } questions[] = {
      {"--help",
       "Usage: keysplit\n"
       "Run in a directory that holds .env: copies each line of every *.TXT file\n"
       "in the directory TXT_DIR names into TR_<first field>.txt beside it, then\n"
       "writes one log line and exits 0 (all done) or 1 (the first failure).\n"
       "keysplit --help and keysplit --version answer without a run.\n"
       "See keysplit(1): man keysplit\n"},
      {"--version", "keysplit " KEYSPLIT_VERSION "\n"},
  };
  for (const auto& q : questions) {
    SCOPED_TRACE(q.arg);
    RunOptions o;
    o.args = {q.arg};
    // Started as a shell starts it, with SIGPIPE's default action, which
    // would end it without a status on a pipe whose reader is gone.
    o.beforeExec = [] { return std::signal(SIGPIPE, SIG_DFL) != SIG_ERR; };
    // Standard output that will not take the answer makes the status 1.
    const struct {
      RunOptions::Stdout mode;
      const char* what;
    } stdouts[] = {
        {RunOptions::Stdout::kCaptured, "standard output a pipe"},
        {RunOptions::Stdout::kFull, "standard output /dev/full"},
        {RunOptions::Stdout::kBrokenPipe, "standard output a pipe without a reader"},
    };
    for (const auto& out : stdouts) {
      SCOPED_TRACE(out.what);
      o.stdoutMode = out.mode;
      const RunResult r = run("in", o);
      const bool refused = out.mode != RunOptions::Stdout::kCaptured;
      EXPECT_EQ(r.exitStatus, refused ? 1 : 0);
      EXPECT_EQ(r.out, refused ? "" : q.answer);
      EXPECT_EQ(r.err, "");
      expectSameFiles(readTree(dir.path()), before);
    }
  }
  // Near misses are ordinary arguments: ignored, and the run goes on.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help", "--version"}, {"--Version"}, {"help"}}) {
    RunOptions o;
    o.args = args;
    expectSuccess(run("in", o));
    EXPECT_EQ(get("in/TR_k.txt"), "k;new\n");
    put("in/TR_k.txt", "k;old\n");
  }
}

}  // namespace
