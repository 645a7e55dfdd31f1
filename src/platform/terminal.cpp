// The ncursesw terminal backend. It draws the 80x25 cells at the top left of the terminal
// with their code page 437 glyphs and the PC palette, reads the terminal's keys (decoded to
// PC key values by terminal_keys.cpp), and gives the terminal back on every way out of the
// program, the final screen left in it as text (terminal_text.cpp): an orderly end, an
// exception that leaves main, std::exit (the safety nets of terminal_common.cpp), and the
// signals that act as a break (terminal_signals.cpp).
#include "platform/terminal.h"

// ncurses wants the wide-character interfaces declared before it is included.
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/cp437_glyphs.h"
#include "platform/terminal_internal.h"
#include "platform/terminal_keys.h"
#include "platform/terminal_text.h"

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
  if (write(STDOUT_FILENO, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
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

bool LocaleIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

class CursesTerminal;

// The one open terminal, for the safety nets.
std::atomic<CursesTerminal*> g_terminal{nullptr};

void RestoreOpenTerminal();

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
    SaveTerminalModes();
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
    SetEmergencyReset(EmergencyReset());
    restore_to_normal_screen_ = !Capability("rmcup").empty();
    active_ = true;
    cells_.fill(Cell{});
    shadow_valid_ = false;
    g_terminal.store(this);
    InstallBreakSignals();
    InstallRestoreSafetyNets(RestoreOpenTerminal);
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
        const int code = static_cast<int>(ch);
        if (code == KEY_RESIZE) {
          Redraw();
        } else {
          Take(CodeKey(code, code > KEY_MAX ? keyname(code) : nullptr), keys);
        }
      } else if (ch == 27) {
        // Esc, or Alt with a key: the terminal sends Esc and the key together.
        next = wget_wch(stdscr, &next_ch);
        std::string alt = next == OK ? AltKey(static_cast<char32_t>(next_ch)) : std::string{};
        if (!alt.empty()) {
          keys.push_back(std::move(alt));
          next = ERR;
        } else {
          keys.emplace_back(1, '\x1b');
        }
      } else {
        Take(CharacterKey(static_cast<char32_t>(ch)), keys);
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
  // A decoded key; the empty string is a key the PC has no value for.
  static void Take(std::string key, std::deque<std::string>& keys) {
    if (!key.empty()) keys.push_back(std::move(key));
  }

  // A terminfo string of the terminal, empty when it has none.
  static std::string Capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return {};
    return value;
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

  // The final screen, printed where it stays after the program ends.
  void PrintCells(const CellGrid& cells) const {
    const TextColours colours = !colour_   ? TextColours::kNone
                                : sixteen_ ? TextColours::kSixteen
                                           : TextColours::kEight;
    const std::string out = FinalScreenText(cells, colours);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  // What the second signal writes: leave the alternate screen, show the cursor, reset the
  // colours.
  static std::string EmergencyReset() {
    std::string reset;
    for (const char* name : {"rmcup", "cnorm", "sgr0", "rmkx"}) reset += Capability(name);
    reset += "\r\n";
    return reset;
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

void RestoreOpenTerminal() {
  if (CursesTerminal* terminal = g_terminal.load()) terminal->RestoreWithLastCells();
}

}  // namespace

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

}  // namespace vni
