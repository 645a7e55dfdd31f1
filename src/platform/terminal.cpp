// The ncursesw terminal backend. It draws the 80x25 cells at the top left of the terminal
// with their code page 437 glyphs and the PC palette, decodes the terminal's keys to PC key
// values, and gives the terminal back on every way out of the program: an orderly end, an
// exception that leaves main, std::exit, and the signals that act as a break.
#include "platform/terminal.h"

// ncurses wants the wide-character interfaces declared before it is included.
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <curses.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "console/cp437.h"
#include "platform/errors.h"
#include "platform/wait.h"

namespace vni {

namespace {

constexpr int kEscDelayMillis = 25;
// How long a terminal asked for a larger window is given to answer before the notice.
constexpr int kResizeWaitMillis = 300;

bool WindowSize(int* rows, int* columns) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return false;
  *rows = size.ws_row;
  *columns = size.ws_col;
  return true;
}

// Most terminals open at 80x24, one row short. A terminal window smaller than the screen
// is asked once to grow to it (WindowSizeRequest); its answer is awaited briefly so that a
// terminal that complies never shows the notice.
void AskForScreenSize() {
  int rows = 0, columns = 0;
  if (!WindowSize(&rows, &columns)) return;
  const std::string request = WindowSizeRequest(rows, columns);
  if (request.empty()) return;
  if (write(STDOUT_FILENO, request.data(), request.size()) !=
      static_cast<ssize_t>(request.size()))
    return;
  const timespec tick{0, 10 * 1000 * 1000};
  for (int waited = 0; waited < kResizeWaitMillis; waited += 10) {
    nanosleep(&tick, nullptr);
    int now_rows = 0, now_columns = 0;
    if (WindowSize(&now_rows, &now_columns) && now_rows >= kRows && now_columns >= kColumns) return;
  }
}

// PC colours 0-7 (black, blue, green, cyan, red, magenta, brown, light grey) as curses
// colours; 8-15 are the bright versions, curses colours 8-15 on a 16-colour terminal.
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
// The same colours as ANSI SGR digits, for the final screen printed after curses ends.
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool LocaleIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// Extended PC codes of Alt with a letter or digit (the scan codes of the keys).
int AltCode(wint_t ch) {
  static constexpr std::string_view kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr int kFirst[] = {16, 30, 44};
  if (ch >= 'A' && ch <= 'Z') ch = ch - 'A' + 'a';
  for (int row = 0; row < 3; ++row) {
    const size_t at = kRows[row].find(static_cast<char>(ch));
    if (ch < 128 && at != std::string_view::npos) return kFirst[row] + static_cast<int>(at);
  }
  if (ch >= '1' && ch <= '9') return 120 + static_cast<int>(ch - '1');
  switch (ch) {
    case '0':
      return 129;
    case '-':
      return 130;
    case '=':
      return 131;
    case 127:
    case 8:
      return 14;  // Alt+Backspace
    case 13:
      return 28;  // Alt+Enter
    default:
      return -1;
  }
}

// Extended code of a curses key code, or -1 for keys without a PC value.
int ExtendedCode(int key) {
  switch (key) {
    case KEY_UP:
    case KEY_SR:
      return 72;
    case KEY_DOWN:
    case KEY_SF:
      return 80;
    case KEY_LEFT:
    case KEY_SLEFT:
      return 75;
    case KEY_RIGHT:
    case KEY_SRIGHT:
      return 77;
    case KEY_HOME:
    case KEY_SHOME:
    case KEY_A1:
      return 71;
    case KEY_END:
    case KEY_SEND:
    case KEY_C1:
      return 79;
    case KEY_PPAGE:
    case KEY_SPREVIOUS:
    case KEY_A3:
      return 73;
    case KEY_NPAGE:
    case KEY_SNEXT:
    case KEY_C3:
      return 81;
    case KEY_IC:
    case KEY_SIC:
      return 82;
    case KEY_DC:
    case KEY_SDC:
      return 83;
    case KEY_B2:
      return 76;  // the keypad's centre key
    case KEY_BTAB:
      return 15;  // Shift+Tab
    default:
      break;
  }
  if (key >= KEY_F(1) && key <= KEY_F(60)) {
    // F13-F24 are Shift, F25-F36 Ctrl and F49-F60 Alt with F1-F12 (the xterm convention).
    const int n = key - KEY_F(0);
    static constexpr int kF1To10[] = {59, 84, 94, -1, 104};
    static constexpr int kF11And12[] = {133, 135, 137, -1, 139};
    const int group = (n - 1) / 12;
    const int within = (n - 1) % 12;
    const int base = within < 10 ? kF1To10[group] : kF11And12[group];
    if (base < 0) return -1;
    return within < 10 ? base + within : base + within - 10;
  }
  // Ctrl and Alt with the cursor keys come as terminfo extended names (xterm's kLFT5 and
  // so on).
  static constexpr struct {
    const char* name;
    int code;
  } kNamed[] = {{"kLFT5", 115}, {"kRIT5", 116}, {"kUP5", 141},  {"kDN5", 145}, {"kHOM5", 119},
                {"kEND5", 117}, {"kPRV5", 132}, {"kNXT5", 118}, {"kIC5", 146}, {"kDC5", 147},
                {"kLFT3", 155}, {"kRIT3", 157}, {"kUP3", 152},  {"kDN3", 160}, {"kHOM3", 151},
                {"kEND3", 159}, {"kPRV3", 153}, {"kNXT3", 161}, {"kIC3", 162}, {"kDC3", 163}};
  if (key > KEY_MAX) {
    if (const char* name = keyname(key)) {
      for (const auto& named : kNamed) {
        if (std::strcmp(name, named.name) == 0) return named.code;
      }
    }
  }
  return -1;
}

class CursesTerminal;

// The one open terminal, for the signal handlers and the safety nets.
std::atomic<CursesTerminal*> g_terminal{nullptr};
// What the signal handler writes when it has to give the terminal back at once.
termios g_saved_termios{};
bool g_have_saved_termios = false;
char g_emergency_reset[256] = {};
std::terminate_handler g_previous_terminate = nullptr;
bool g_safety_nets_installed = false;

void EmergencyRestore() {
  // Only async-signal-safe calls.
  if (g_have_saved_termios) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ssize_t ignored = write(STDOUT_FILENO, g_emergency_reset, std::strlen(g_emergency_reset));
  (void)ignored;
}

// When the first break signal came (CLOCK_MONOTONIC nanoseconds), 0 before.
std::atomic<int64_t> g_first_break_nanos{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);
// Signals that come this soon after the first are the same break: a terminal that closes
// hangs up vni, and the shell that ran it passes the hang-up on again.
constexpr int64_t kSameBreakNanos = 500'000'000;

int64_t SignalSafeNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void OnBreakSignal(int) {
  // The first signal is a break: the program stops what it does, leaves the server (for
  // two seconds at most) and restores the terminal on the way out. A later one, while that
  // is still going on, ends the program at once.
  const int64_t now = SignalSafeNanos();
  const int64_t first = g_first_break_nanos.load();
  if (first != 0) {
    if (now - first < kSameBreakNanos) return;
    EmergencyRestore();
    _exit(kExitBreak);
  }
  g_first_break_nanos.store(now);
  RequestBreak();
}

void RestoreAtExit();
void RestoreOnTerminate();

class CursesTerminal final : public TerminalBackend {
 public:
  ~CursesTerminal() override { Restore(cells_); }

  bool Init(std::string* reason) {
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
      *reason = "standard input and output must be a terminal";
      return false;
    }
    std::setlocale(LC_ALL, "");
    if (!LocaleIsUtf8()) std::setlocale(LC_ALL, "C.UTF-8");
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) g_have_saved_termios = true;
    AskForScreenSize();

    const char* term = std::getenv("TERM");
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
      *reason = std::string("the terminal type \"") + (term != nullptr ? term : "") +
                "\" is not known (set TERM)";
      return false;
    }
    set_term(screen_);
    raw();  // Ctrl+C, Ctrl+S, Ctrl+Z and the rest are keys
    noecho();
    nonl();  // Enter gives 13
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // The screen is drawn whole: checking the keyboard between rows would cut each update
    // into many small writes. Keys are read by the program's own polls.
    typeahead(-1);
    set_escdelay(kEscDelayMillis);
    SetUpColours();
    PrepareEmergencyReset();
    restore_to_normal_screen_ = !Capability("rmcup").empty();
    active_ = true;
    cells_.fill(Cell{});
    shadow_valid_ = false;
    g_terminal.store(this);
    InstallSignalHandlers();
    Redraw();
    return true;
  }

  void Present(const CellGrid& cells, int cursor_row, int cursor_column) override {
    cells_ = cells;
    cursor_row_ = cursor_row;
    cursor_column_ = cursor_column;
    if (!active_) return;
    Draw();
  }

  void PollKeys(std::deque<std::string>& keys) override {
    if (!active_) return;
    wint_t ch = 0;
    int got = wget_wch(stdscr, &ch);
    while (got != ERR) {
      int next = ERR;
      wint_t next_ch = 0;
      const size_t before = keys.size();
      if (got == KEY_CODE_YES) {
        TakeKeyCode(static_cast<int>(ch), keys);
      } else if (ch == 27) {
        // Esc, or Alt with a key: the terminal sends Esc and the key together.
        next = wget_wch(stdscr, &next_ch);
        const int alt = next == OK ? AltCode(next_ch) : -1;
        if (alt >= 0) {
          keys.push_back(Extended(alt));
          next = ERR;
        } else {
          keys.emplace_back(1, '\x1b');
        }
      } else {
        TakeCharacter(ch, keys);
      }
      // A key typed while the notice hides the screen is thrown away: its answer would be
      // to a question the operator cannot see.
      if (TooSmall()) keys.resize(before);
      if (next != ERR) {
        got = next;
        ch = next_ch;
      } else {
        got = wget_wch(stdscr, &ch);
      }
    }
  }

  int InputFd() const override { return STDIN_FILENO; }

  void Restore(const CellGrid& final_cells) override {
    if (!active_) return;
    active_ = false;
    CursesTerminal* self = this;
    g_terminal.compare_exchange_strong(self, nullptr);
    endwin();
    // The alternate screen that curses used is gone now; show the final screen in the
    // normal one, where it stays after the program ends.
    if (restore_to_normal_screen_) PrintCells(final_cells);
    delscreen(screen_);
    screen_ = nullptr;
  }

  void RestoreWithLastCells() { Restore(cells_); }

 private:
  // A terminfo string of the terminal, empty when it has none.
  static std::string Capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    return value;
  }

  static std::string Extended(int code) { return std::string{'\0', static_cast<char>(code)}; }

  void TakeKeyCode(int code, std::deque<std::string>& keys) {
    switch (code) {
      case KEY_RESIZE:
        Redraw();
        return;
      case KEY_BACKSPACE:
        keys.emplace_back(1, '\b');
        return;
      case KEY_ENTER:
        keys.emplace_back(1, '\r');
        return;
      default:
        break;
    }
    const int extended = ExtendedCode(code);
    if (extended >= 0) keys.push_back(Extended(extended));
  }

  static void TakeCharacter(wint_t ch, std::deque<std::string>& keys) {
    if (ch == 127) ch = 8;  // the Backspace key of most terminals sends DEL
    const int byte = UnicodeToCp437(static_cast<char32_t>(ch));
    if (byte >= 0) keys.emplace_back(1, static_cast<char>(byte));
  }

  void SetUpColours() {
    if (!has_colors() || start_color() == ERR) return;
    colour_ = true;
    sixteen_ = COLORS >= 16 && COLOR_PAIRS >= 128;
    // Pair 0 is fixed; it is made light grey on black, the commonest cell, and the pair
    // that would have been light grey on black holds black on black instead.
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    const int foregrounds = sixteen_ ? 16 : 8;
    for (int fg = 0; fg < foregrounds; ++fg) {
      for (int bg = 0; bg < 8; ++bg) {
        const int pair = PairOf(fg, bg);
        if (pair == 0 || pair >= COLOR_PAIRS) continue;
        const short curses_fg = static_cast<short>(kCursesColour[fg % 8] + (fg >= 8 ? 8 : 0));
        init_pair(static_cast<short>(pair), curses_fg, kCursesColour[bg]);
      }
    }
  }

  int PairOf(int fg, int bg) const {
    const int pair = fg * 8 + bg;
    if (pair == 7 * 8) return 0;
    if (pair == 0) return 7 * 8;
    return pair;
  }

  void CellLook(uint8_t attribute, attr_t* attrs, short* pair) const {
    int fg = attribute & 0x0F;
    const int bg = (attribute >> 4) & 0x07;
    *attrs = (attribute & 0x80) != 0 ? A_BLINK : A_NORMAL;
    if (!colour_) {
      if (bg != 0) *attrs |= A_REVERSE;
      if (fg >= 8) *attrs |= A_BOLD;
      *pair = 0;
      return;
    }
    if (!sixteen_ && fg >= 8) {
      *attrs |= A_BOLD;
      fg -= 8;
    }
    *pair = static_cast<short>(PairOf(fg, bg));
  }

  bool TooSmall() const { return LINES < kRows || COLS < kColumns; }

  // Draws everything again (after a resize, or at the start).
  void Redraw() {
    shadow_valid_ = false;
    notice_lines_ = notice_columns_ = 0;  // a notice is drawn again too
    erase();
    Draw();
  }

  void Draw() {
    if (TooSmall()) {
      DrawNotice();
      return;
    }
    if (notice_shown_) {
      // The screen comes back: what was typed while it was hidden and is not read yet goes
      // too (the terminal's queue and curses' own).
      notice_shown_ = false;
      shadow_valid_ = false;
      flushinp();
      erase();
    }
    for (int row = 0; row < kRows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        const size_t at = static_cast<size_t>(row * kColumns + column);
        const Cell& cell = cells_[at];
        if (shadow_valid_ && shadow_[at] == cell) continue;
        shadow_[at] = cell;
        attr_t attrs = A_NORMAL;
        short pair = 0;
        CellLook(cell.attr, &attrs, &pair);
        wchar_t glyph[2] = {static_cast<wchar_t>(Cp437ToUnicode(cell.ch)), L'\0'};
        cchar_t drawn{};
        setcchar(&drawn, glyph, attrs, pair, nullptr);
        mvwadd_wch(stdscr, row, column, &drawn);
      }
    }
    shadow_valid_ = true;
    curs_set(1);
    move(cursor_row_ - 1, cursor_column_ - 1);
    refresh();
  }

  void DrawNotice() {
    if (notice_shown_ && notice_lines_ == LINES && notice_columns_ == COLS) return;
    notice_shown_ = true;
    notice_lines_ = LINES;
    notice_columns_ = COLS;
    erase();
    char size[64];
    std::snprintf(size, sizeof size, "This one has %d x %d.", COLS, LINES);
    const char* lines[] = {"Terminal too small.",
                           "vni needs 80 columns",
                           "by 25 rows.",
                           size,
                           "",
                           "Make the window at least",
                           "80x25: drag its corner,",
                           "or start the terminal with",
                           "25 rows (for example",
                           "xterm -geometry 80x25).",
                           "",
                           "Keys typed now are ignored."};
    int row = 0;
    for (const char* text : lines) {
      if (row >= LINES) break;
      mvaddnstr(row++, 0, text, COLS);
    }
    curs_set(0);
    refresh();
  }

  // The final screen as UTF-8 text with SGR colours: the rows down to the last one that
  // shows anything, each without its trailing black blanks.
  void PrintCells(const CellGrid& cells) const {
    auto blank = [](const Cell& cell) {
      return (cell.ch == ' ' || cell.ch == 0) && (cell.attr & 0x70) == 0;
    };
    int last_row = 0;
    for (int row = 1; row <= kRows; ++row) {
      for (int column = 1; column <= kColumns; ++column) {
        if (!blank(cells[(row - 1) * kColumns + column - 1])) last_row = row;
      }
    }
    std::string out;
    for (int row = 1; row <= last_row; ++row) {
      int end = kColumns;
      while (end > 0 && blank(cells[(row - 1) * kColumns + end - 1])) --end;
      int current = -1;
      for (int column = 1; column <= end; ++column) {
        const Cell& cell = cells[(row - 1) * kColumns + column - 1];
        if (colour_ && cell.attr != current) {
          current = cell.attr;
          out += Sgr(cell.attr);
        }
        AppendUtf8(out, Cp437ToUnicode(cell.ch));
      }
      if (colour_ && current != -1) out += "\x1b[0m";
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  std::string Sgr(uint8_t attribute) const {
    const int fg = attribute & 0x0F;
    const int bg = (attribute >> 4) & 0x07;
    std::string sgr = "\x1b[0";
    if ((attribute & 0x80) != 0) sgr += ";5";
    if (fg >= 8 && !sixteen_) sgr += ";1";
    sgr += ";" + std::to_string((fg >= 8 && sixteen_ ? 90 : 30) + kAnsiColour[fg % 8]);
    sgr += ";" + std::to_string(40 + kAnsiColour[bg]) + "m";
    return sgr;
  }

  static void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // What the second signal writes: leave the alternate screen, show the cursor, reset the
  // colours.
  static void PrepareEmergencyReset() {
    std::string reset;
    for (const char* name : {"rmcup", "cnorm", "sgr0", "rmkx"}) reset += Capability(name);
    reset += "\r\n";
    std::strncpy(g_emergency_reset, reset.c_str(), sizeof g_emergency_reset - 1);
  }

  static void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnBreakSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked wait returns and the break is seen
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
    if (!g_safety_nets_installed) {
      g_safety_nets_installed = true;
      std::atexit(RestoreAtExit);
      g_previous_terminate = std::set_terminate(RestoreOnTerminate);
    }
  }

  SCREEN* screen_ = nullptr;
  bool active_ = false;
  bool colour_ = false;
  bool sixteen_ = false;
  bool restore_to_normal_screen_ = false;
  CellGrid cells_{};
  CellGrid shadow_{};
  bool shadow_valid_ = false;
  bool notice_shown_ = false;
  int notice_lines_ = 0;
  int notice_columns_ = 0;
  int cursor_row_ = 1;
  int cursor_column_ = 1;
};

void RestoreAtExit() {
  if (CursesTerminal* terminal = g_terminal.load()) terminal->RestoreWithLastCells();
}

void RestoreOnTerminate() {
  RestoreAtExit();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string WindowSizeRequest(int rows, int columns) {
  if (rows >= kRows && columns >= kColumns) return {};
  return "\x1b[8;" + std::to_string(std::max(rows, kRows)) + ";" +
         std::to_string(std::max(columns, kColumns)) + "t";
}

std::unique_ptr<TerminalBackend> TerminalBackend::Open(std::string* reason) {
  std::string why;
  if (g_terminal.load() != nullptr) {
    why = "the terminal is already in use";
  } else {
    auto terminal = std::make_unique<CursesTerminal>();
    if (terminal->Init(&why)) return terminal;
  }
  if (reason != nullptr) *reason = why;
  return nullptr;
}

TerminalBackend::~TerminalBackend() = default;

}  // namespace vni
