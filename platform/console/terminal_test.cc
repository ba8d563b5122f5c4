// The terminal given back exactly, whatever ends the program: a break, a
// crash or an exit with the console open. Then the terminal's own parts: the
// raw mode, the locale's character set, the blocking of the break signals.
#include "platform/console/terminal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <termios.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "platform/console/console.h"
#include "platform/console/console_test_support.h"
#include "platform/interrupt/break_state.h"

namespace tsfx::platform {
namespace {

// A break (SIGTERM, a hang-up, Ctrl-C typed, and every other signal whose
// default ends the program without a core) while a key is awaited ends the
// program with the break exit code, the terminal given back exactly.
TEST(ConsoleBreakTest, EndsTheProgramAndGivesTheTerminalBack) {
  // One way to break: a signal sent from outside or, with signal_number 0, a byte typed at the
  // terminal.
  struct Break {
    int signal_number;
    std::string typed;
  };
  for (const Break& b : {Break{SIGTERM, ""}, Break{SIGHUP, ""}, Break{0, "\x03"},
                         Break{SIGUSR1, ""}, Break{SIGALRM, ""}, Break{SIGXCPU, ""}}) {
    SCOPED_TRACE(b.signal_number != 0 ? strsignal(b.signal_number) : "Ctrl-C");
    // The awaited text ends with the hide-cursor sequence, the last output before ReadKey, so the
    // break comes while the cursor is hidden and has to be shown again.
    Transcript t = RunConsole(
        {.await_screen = "key? \x1b[?25l", .then_typed = b.typed, .then_signal = b.signal_number},
        [](Console& console) {
          console.WriteText("key? ");
          console.HideCursor();
          return std::to_string(console.ReadKey());
        });
    EXPECT_EQ(t.exit_code, kBreakExitCode);
    // ReadKey must not return here: its result would be a number as text, never an empty report.
    EXPECT_EQ(t.report, "");
    // An exact match, so a ^C echoed by the terminal driver would fail it as well.
    EXPECT_EQ(t.screen, "key? \x1b[?25l" + kShowCursor);
    EXPECT_TRUE(SameAttributes(t.after, t.before));
    // While the key was awaited: raw, but Ctrl-C still a signal.
    EXPECT_EQ(t.during.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_NE(t.during.c_lflag & ISIG, 0u);
    EXPECT_EQ(t.during.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(t.during.c_oflag & ONLCR, 0u);
  }
}

// A crash (here SIGQUIT and SIGABRT from outside) still gives the terminal
// back before the signal ends the program as it would have.
TEST(ConsoleCrashTest, FatalSignalGivesTheTerminalBack) {
  for (int signal_number : {SIGQUIT, SIGABRT, SIGSYS, SIGTRAP}) {
    SCOPED_TRACE(strsignal(signal_number));
    Transcript t = RunConsole({.await_screen = "key? \x1b[?25l", .then_signal = signal_number},
                              [](Console& console) {
                                // These signals dump core by default, and a limit of 0 keeps core
                                // files from being left behind. It is set inside the body, which
                                // runs in a process of its own: a lowered hard limit in the test's
                                // process could not be raised again without privilege.
                                const rlimit no_core{0, 0};
                                setrlimit(RLIMIT_CORE, &no_core);
                                console.WriteText("key? ");
                                console.HideCursor();
                                return std::to_string(console.ReadKey());
                              });
    // Death by the signal itself, reported as its negative number (SIGABRT, 6, gives -6), not an
    // exit with a code as for a break.
    EXPECT_EQ(t.exit_code, -signal_number);
    EXPECT_EQ(t.screen, "key? \x1b[?25l" + kShowCursor);
    EXPECT_TRUE(SameAttributes(t.after, t.before));
  }
}

// std::exit runs exit handlers and static destructors but does not unwind the stack, so the
// terminal must come back without the destructor of any object local to a calling function.
TEST(ConsoleExitTest, ExitWithTheConsoleOpenGivesTheTerminalBack) {
  Transcript t = RunConsole({}, [](Console& console) -> std::string {
    console.WriteText("bye");
    console.HideCursor();
    std::exit(3);
  });
  EXPECT_EQ(t.exit_code, 3);
  EXPECT_EQ(t.screen, "bye\x1b[?25l" + kShowCursor);
  EXPECT_TRUE(SameAttributes(t.after, t.before));
}

}  // namespace
}  // namespace tsfx::platform

namespace tsfx::platform::console {
namespace {

// A flag of the terminal mode and whether the raw mode has it, made from a
// mode that has every flag.
struct ModeFlag {
  const char* what;
  tcflag_t termios::*field;
  tcflag_t flag;
  bool in_raw_mode;
};

// clang-format off
constexpr ModeFlag kModeFlags[] = {
    {"no echo", &termios::c_lflag, ECHO, false},
    {"no echo of LF", &termios::c_lflag, ECHONL, false},
    {"no line buffering", &termios::c_lflag, ICANON, false},
    {"Ctrl-V and Ctrl-O plain keys", &termios::c_lflag, IEXTEN, false},
    {"Ctrl-C still a signal", &termios::c_lflag, ISIG, true},
    {"Ctrl-S and Ctrl-Q plain keys", &termios::c_iflag, IXON, false},
    {"CR read as CR", &termios::c_iflag, ICRNL, false},
    {"CR not dropped", &termios::c_iflag, IGNCR, false},
    {"LF read as LF", &termios::c_iflag, INLCR, false},
    {"eight bits read", &termios::c_iflag, ISTRIP, false},
    {"no parity marks", &termios::c_iflag, PARMRK, false},
    {"UTF-8 input flag kept", &termios::c_iflag, IUTF8, true},
    {"LF written as LF", &termios::c_oflag, ONLCR, false},
    {"CR written as CR", &termios::c_oflag, OCRNL, false},
    {"CR written in column 1", &termios::c_oflag, ONOCR, false},
    {"LF does not return the carriage", &termios::c_oflag, ONLRET, false},
    {"output processing kept", &termios::c_oflag, OPOST, true},
};
// clang-format on

termios ModeOfEveryFlag() {
  termios mode{};
  mode.c_iflag = ~tcflag_t{0};
  mode.c_oflag = ~tcflag_t{0};
  mode.c_cflag = ~tcflag_t{0};
  mode.c_lflag = ~tcflag_t{0};
  // A marker different from each value the test expects RawMode to write, so a changed control
  // character is told from a kept one.
  for (cc_t& c : mode.c_cc) c = 'x';
  return mode;
}

// Starts with each flag bit set, so a flag found clear was cleared by RawMode and a flag found set
// was left alone. Whether RawMode sets flags of its own is seen only from an empty mode, in the
// next test.
TEST(ConsoleRawModeTest, ClearsWhatTheConsoleDoesItselfAndKeepsTheRest) {
  const termios raw = RawMode(ModeOfEveryFlag());
  for (const ModeFlag& f : kModeFlags) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ((raw.*f.field & f.flag) != 0, f.in_raw_mode);
  }
  EXPECT_EQ(raw.c_cflag, ~tcflag_t{0});
  // ISIG stays on for Ctrl-C, but it would also make signals of the quit and suspend characters.
  // Disabling these two slots turns them into plain keys without touching VINTR.
  EXPECT_EQ(raw.c_cc[VQUIT], _POSIX_VDISABLE) << "Ctrl-\\ a plain key";
  EXPECT_EQ(raw.c_cc[VSUSP], _POSIX_VDISABLE) << "Ctrl-Z a plain key";
  EXPECT_EQ(raw.c_cc[VMIN], 1) << "a read returns with one byte";
  EXPECT_EQ(raw.c_cc[VTIME], 0) << "and waits for it as long as it takes";
  EXPECT_EQ(raw.c_cc[VINTR], 'x') << "the break key kept";
}

// Starts from an empty mode, which shows that RawMode sets ISIG itself, even where the terminal
// had it off, and sets no other flag.
TEST(ConsoleRawModeTest, TurnsOnNothingButSignals) {
  const termios raw = RawMode(termios{});
  EXPECT_EQ(raw.c_iflag, 0u);
  EXPECT_EQ(raw.c_oflag, 0u);
  EXPECT_EQ(raw.c_cflag, 0u);
  EXPECT_EQ(raw.c_lflag, static_cast<tcflag_t>(ISIG));
}

struct LocaleCase {
  const char* name;
  const char* lc_all;  // nullptr: not set
  const char* lc_ctype;
  const char* lang;
  bool utf8;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LocaleCase; without it a failure would show the struct's raw bytes.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

// Saves the three locale variables before each test and puts them back after it, since the
// environment belongs to the whole process and later tests would see the changes.
class ConsoleLocaleTest : public ::testing::TestWithParam<LocaleCase> {
 protected:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_CTYPE", "LANG"};

  void SetUp() override {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      // Copied at once, since a later setenv or unsetenv may invalidate getenv's pointer. An unset
      // variable stays nullopt, distinct from one set to the empty string.
      if (const char* value = std::getenv(kNames[i])) saved_[i] = value;
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kNames); ++i) Set(kNames[i], saved_[i]);
  }

  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value.has_value()) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static std::optional<std::string> Value(const char* value) {
    if (value == nullptr) return std::nullopt;
    return value;
  }

 private:
  std::optional<std::string> saved_[std::size(kNames)];
};

TEST_P(ConsoleLocaleTest, NamesUtf8) {
  const LocaleCase& c = GetParam();
  // All three are set or removed for each case, so nothing of the host's own locale shows through.
  // The first non-empty one in this order decides: LC_ALL "C" with LC_CTYPE "C.UTF-8" expects
  // false.
  Set("LC_ALL", Value(c.lc_all));
  Set("LC_CTYPE", Value(c.lc_ctype));
  Set("LANG", Value(c.lang));
  EXPECT_EQ(LocaleIsUtf8(), c.utf8);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Environment, ConsoleLocaleTest, ::testing::Values(
    LocaleCase{"NothingSet", nullptr, nullptr, nullptr, false},
    LocaleCase{"LangUtf8", nullptr, nullptr, "en_US.UTF-8", true},
    LocaleCase{"LangOtherCharacterSet", nullptr, nullptr, "en_US.ISO-8859-1", false},
    LocaleCase{"CaseAndUnderscoreFolded", nullptr, nullptr, "sv_SE.Utf_8", true},
    LocaleCase{"LcAllBeforeTheRest", "C", "C.UTF-8", "en_US.UTF-8", false},
    LocaleCase{"EmptyLcAllIsNotSet", "", nullptr, "en_US.UTF-8", true},
    LocaleCase{"LcCtypeBeforeLang", nullptr, "C.UTF-8", "C", true},
    LocaleCase{"LcCtypeNotUtf8", nullptr, "POSIX", "C.UTF-8", false},
    LocaleCase{"AllEmpty", "", "", "", false}),
    NameOfCase<LocaleCase>);
// clang-format on

TEST_F(ConsoleLocaleTest, NamesTheCharacterSetOfTheScreen) {
  struct Case {
    const char* lang;
    ScreenCharset charset;
  };
  Set("LC_ALL", std::nullopt);
  Set("LC_CTYPE", std::nullopt);
  for (const Case& c :
       {Case{"C.UTF-8", ScreenCharset::kUtf8}, Case{"en_US.CP437", ScreenCharset::kCp437},
        Case{"de_DE.IBM437", ScreenCharset::kCp437}, Case{"C", ScreenCharset::kOther},
        Case{"POSIX", ScreenCharset::kOther}, Case{"fr_FR.ISO-8859-1", ScreenCharset::kOther},
        Case{nullptr, ScreenCharset::kOther}}) {
    SCOPED_TRACE(c.lang == nullptr ? "unset" : c.lang);
    Set("LANG", Value(c.lang));
    EXPECT_EQ(LocaleCharset(), c.charset);
  }
}

bool Blocked(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

TEST(ConsoleBreakSignalsTest, BlockedWhileHeldThenAsBefore) {
  sigset_t before;
  // SIGHUP and SIGUSR1 start out blocked and the other break signals open, whatever the test
  // runner had, because SIG_SETMASK replaces the mask as a whole.
  sigemptyset(&before);
  sigaddset(&before, SIGUSR1);
  sigaddset(&before, SIGHUP);
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, &before, &saved);
  {
    BreakSignalsBlocked blocked;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
      SCOPED_TRACE(strsignal(signal_number));
      EXPECT_TRUE(Blocked(signal_number));
    }
    // SIGQUIT is treated as a crash, not a break, so it stays deliverable.
    EXPECT_FALSE(Blocked(SIGQUIT));
    EXPECT_EQ(sigismember(&blocked.outside(), SIGINT), 0);
    EXPECT_EQ(sigismember(&blocked.outside(), SIGHUP), 1);
  }
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
  // Simply unblocking the break signals at the end of the scope would fail here: SIGHUP has to go
  // back to blocked.
  EXPECT_TRUE(Blocked(SIGHUP)) << "blocked before, blocked after";
  EXPECT_TRUE(Blocked(SIGUSR1));
  // Gives the thread its own mask back, so that later tests do not run with SIGHUP and SIGUSR1
  // blocked.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace
}  // namespace tsfx::platform::console
