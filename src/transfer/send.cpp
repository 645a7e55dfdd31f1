#include "transfer/send.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/edit_field.h"
#include "link/checksum.h"
#include "link/conversation.h"
#include "link/eight_bit.h"
#include "link/exchange.h"
#include "link/guard.h"
#include "link/port_settings.h"
#include "link/protocol.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "source/source.h"
#include "transfer/local_dir.h"
#include "transfer/name_grid.h"
#include "transfer/pack.h"
#include "transfer/progress.h"
#include "transfer/send_form.h"
#include "transfer/send_stream.h"
#include "transfer/send_take.h"
#include "transfer/send_typing.h"

namespace vni {

namespace {

constexpr int kAttempts = 3;

// A send name is one plain file name of C:\PROGRAMS: it may reach no other directory, here
// or on the server.
bool IsPlainSendName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || c == '/' || c == ':' || byte < 32 || byte == 127;
  });
}

// The menu's result of a send from its outcome.
using Describe = std::function<std::string(const AttemptResult&)>;

// Should the line be lost from now until the command that puts the program in place has
// gone out, nothing is put in place: the temporary file goes once the line is back.
void ExpectNothingInPlace(Program& program, const RemoteNames& names, const Describe& describe) {
  AttemptResult lost;
  lost.outcome = Attempt::kLineLost;
  program.in_flight.lost_text = describe(lost);
  program.in_flight.afterwards = [temporary = names.temporary](Program& p) {
    RunCommand(p, RemoveStep(temporary));
  };
}

// Lost from the commit on, the command may have run: once the line is back, the same
// command says what the program's path holds (and puts it in place if it had not yet, the
// program being whole there, or removes what is not).
void ExpectCommitAsked(Program& program, const std::string& commit, const std::string& sum,
                       const AttemptResult& typed, const Describe& describe) {
  AttemptResult unknown = typed;
  unknown.outcome = Attempt::kLineLost;
  unknown.typed = true;
  program.in_flight.lost_text = describe(unknown);
  program.in_flight.afterwards = [commit, sum, typed, describe](Program& p) {
    AttemptResult known = typed;
    known.outcome = Attempt::kNoAnswer;
    known.typed = true;
    const std::optional<CommandReply> again = RunCommand(p, commit);
    const std::optional<std::string> held = again ? HeldSum(again->output) : std::nullopt;
    if (held) {
      known.outcome = *held == sum ? Attempt::kInstalled : Attempt::kLineLost;
      known.checked = known.typed = known.outcome == Attempt::kInstalled;
    }
    p.last.text = describe(known);
  };
}

// The take: its command, and the wait until the server's reader is ready for the program
// (a key stops the send from here on, as it stops a receive). False, with the outcome in
// `result`, when the reader never started: nothing of the program was sent.
bool StartTake(Program& program, TakeReply& reply, const RemoteNames& names, bool raw,
               AttemptResult& result) {
  // From here until the take ends, the server may read raw: what vni types is data to it.
  if (raw) program.shell.raw_input = true;
  // A key does not cut this wait short: once the take's reader may read, only its ready
  // mark tells whether what follows goes to it, and a take that reads is ended by its end
  // line (the typing sees the key at once), never by an interrupt alone.
  reply.Await(5s, [&] { return !reply.Ready() && !reply.Ended(); });
  if (reply.Ended()) program.shell.raw_input = false;
  result.server_name = TakeServerName(reply.BeforeReady(), names.local, program.shell.sum_kind);
  if (reply.Ready() && !reply.Ended()) {
    // The server's reader takes what follows as the program, up to its end line.
    program.shell.reading_lines = !raw;
    return true;
  }
  if (reply.Ready()) return true;
  if (reply.Ended() && reply.CatFailed()) {
    // The take's reader started (only it writes the failure mark) and failed with nothing
    // of the program typed: its ready mark was damaged on the way, and the raw read gave
    // up on the bytes that never came. It is tried again; what it opened goes.
    result.outcome = Attempt::kCheckFailed;
    RunCommand(program, RemoveStep(names.temporary));
  } else if (reply.Ended()) {
    result.outcome = Attempt::kRefused;
    result.reply = ReadableText(reply.BeforeReady());
  } else if (reply.Foreign()) {
    SetUpGuard(program, false);
  } else {
    const bool stopped = program.console.KeyWaiting();
    if (stopped) result.outcome = Attempt::kStopped;
    // The server ran the take but its ready mark did not arrive whole: the reader is
    // stopped, its file removed, and the take tried again.
    if (AbandonTake(program, names) && reply.Started() && !stopped) {
      result.outcome = Attempt::kCheckFailed;
    }
  }
  return false;
}

// A key stopped the typing. The take ends without an interrupt, which the server's shell
// may ignore: a plain or base64 one by its end line (typed after what the device still held
// was thrown away), a raw one by the stop's header behind the section under way (its quiet
// time where that was lost); then the temporary file goes. Where the take does not end so,
// it is interrupted after all (AbandonTake). True once the reader answered, so that what
// became of the program is known.
bool EndStoppedTake(Program& program, TakeReply& reply, const RemoteNames& names, bool raw) {
  if (!raw) EndTakenLines(program);
  reply.Touch();
  const Duration quiet = raw ? FromSeconds(kRawQuietSeconds) + 2s : 3s;
  reply.Await(quiet, [&] { return !reply.Ended(); });
  if (reply.Ended()) {
    program.shell.raw_input = false;
    if (RunCommand(program, RemoveStep(names.temporary))) return true;
  }
  if (AbandonTake(program, names)) return true;
  // Nothing answered: the session is set up again for what follows.
  SetUpGuard(program, false);
  return false;
}

// The typing stopped before the program was whole: nothing is put in place, and the
// temporary file goes.
void TakeCutShort(Program& program, TakeReply& reply, const RemoteNames& names, bool packed,
                  AttemptResult& result) {
  // What stopped the typing may be the server's own words ahead of its failure token and
  // its end (a full disk: "sed: couldn't write ...", then the failure mark): they are given
  // a moment to end, so that the server's refusal is told as such and not taken for a
  // program cut short on the way and typed again.
  if (!reply.Ended()) {
    reply.Touch();
    reply.Await(1s, [&] { return !reply.Ended(); });
  }
  if (reply.Ended()) program.shell.raw_input = program.shell.reading_lines = false;
  // The server's reader ended (or something else answered) before the program did: what
  // followed went to the command reader, which refused it.
  if (reply.Foreign() && !reply.Ended()) {
    SetUpGuard(program, false);
  } else if (!reply.Ended()) {
    Resync(program);
  }
  if (reply.CatFailed()) {
    JudgeFailure(reply, packed, result);
  } else {
    result.outcome = Attempt::kCheckFailed;  // cut short on the way: tried again
  }
  RunCommand(program, RemoveStep(names.temporary));
}

// The commit, typed right behind the end line (one round trip): what the program's path
// holds afterwards, from the commit's checked reply or, where that did not arrive whole,
// from the same command asked again; nullopt when the server did not say. The commit's
// own lookup names the program it put in place: `server_name` becomes that name where its
// answer checks out.
std::optional<std::string> Commit(Program& program, TakeReply& reply, const std::string& commit,
                                  Duration quiet, std::string& server_name) {
  const auto named = [&](std::string& output) {
    if (std::optional<std::string> name = TakeLookupAnswer(output, program.shell.sum_kind)) {
      server_name = SameNameOr(*name, server_name);
    }
  };
  Exchange exchange(program, WithStickProbe(program, commit));
  reply.Touch();
  std::optional<std::string> held;
  if (reply.Await(quiet, [&] { return !reply.Ended(); }) && reply.Ended()) {
    KeptOutput output;
    Waits waits;
    waits.quiet = quiet;
    exchange.Touch();
    if (exchange.Read(output, waits) == Ending::kEnded) {
      // The probe of the stick came after what the program's path holds.
      KeepStickProbe(program, output.Text(), output.Whole());
      named(output.Text());
      held = HeldSum(output.Text());
    }
  } else {
    Resync(program);
  }
  if (!held) {
    // The same command tells the program's state, and puts it in place if that did not
    // happen yet.
    if (std::optional<CommandReply> again = RunCommand(program, commit)) {
      named(again->output);
      held = HeldSum(again->output);
    }
  }
  return held;
}

// One attempt: the take command, the program, the end line and, right behind it, the
// command that checks and puts the program in place. The old program on the server is
// replaced only by that command's rename, and the result is what the program's path holds
// afterwards.
AttemptResult SendAttempt(Program& program, const std::string& host_path, const RemoteNames& names,
                          const SendForm& form, uint64_t size, StatusRow& status,
                          const Describe& describe) {
  AttemptResult result;
  program.shell.stick_probe.reset();  // only a probe that came with this send is used
  ExpectNothingInPlace(program, names, describe);
  TextReader reader;
  if (const int e = reader.Open(host_path); e != 0) {
    program.errors.Raise(e, Place::kSendOpen);
    return result;
  }
  TakeReply reply(program, TakeCommand(names, form.packed, form.format, form.raw ? form.wire : 0));
  if (!StartTake(program, reply, names, form.raw, result)) return result;

  // From here a reader takes the program on the server: a failure that ends the program
  // stops it first.
  program.errors.SetRemoteCleanup([&program, names] { AbandonTake(program, names); });
  const int64_t typing_began = MonotonicNanos();
  const Typed typed = TypeProgram(program, host_path, reader, reply, form.packed, form.format, size,
                                  form.wire, form.raw, status);
  if (typed.error != 0) program.errors.Raise(typed.error, Place::kSendRead);
  reader.Close();
  if (typed.stopped) {
    status.Stopping("Stopping -the server ends its copy, the old program stays");
    result.outcome = Attempt::kStopped;
    result.unconfirmed = !EndStoppedTake(program, reply, names, form.raw);
    program.errors.SetRemoteCleanup(nullptr);
    return result;
  }
  // The end line went out behind the program: the take ends by itself.
  if (typed.whole) program.shell.reading_lines = false;
  program.errors.SetRemoteCleanup(nullptr);
  result.lines = typed.lines;
  if (!typed.whole) {
    TakeCutShort(program, reply, names, form.packed, result);
    return result;
  }
  // What the system still holds of the program goes out at the line's pace: a wait for the
  // server begins only after it.
  const auto still_on_the_way = [&](size_t more) {
    const Duration typing(MonotonicNanos() - typing_began);
    return std::max(Duration::zero(), WireTime(program, typed.bytes_sent + more) - typing);
  };
  if (form.raw) {
    // The raw read ends at its count (or gives up short of it after kRawQuietSeconds):
    // the commit is typed only once it has, so that none of it is taken for data.
    reply.Touch();
    reply.Await(5s + FromSeconds(kRawQuietSeconds) + still_on_the_way(0),
                [&] { return !reply.Ended(); });
    if (!reply.Ended()) {
      Resync(program);
      result.outcome = Attempt::kCheckFailed;
      RunCommand(program, RemoveStep(names.temporary));
      return result;
    }
    program.shell.raw_input = false;
  }

  const std::string sum = typed.sum.Text(program.shell.sum_kind);
  const std::string commit = CommitCommand(names, sum);
  ExpectCommitAsked(program, commit, sum, result, describe);
  const std::optional<std::string> held =
      Commit(program, reply, commit, 5s + still_on_the_way(commit.size() + 40), result.server_name);
  if (held && *held == sum) {
    result.outcome = Attempt::kInstalled;
    result.checked = true;
    return result;
  }
  if (!held) {
    result.outcome = Attempt::kNoAnswer;
    result.typed = true;
    RunCommand(program, RemoveStep(names.temporary));
    return result;
  }
  // The program's path holds what it held before: the temporary file was removed.
  if (reply.Ended() && (reply.Status() != 0 || reply.CatFailed())) {
    JudgeFailure(reply, form.packed, result);
  } else {
    result.outcome = Attempt::kCheckFailed;
  }
  return result;
}

// What `raw` compressed bytes take on the line in base64: 76 characters a line, each line
// with its mark in front and its CR.
uint64_t Base64Wire(uint64_t raw) {
  const uint64_t chars = (raw + 2) / 3 * 4;
  return chars + 2 * ((chars + kPackLineLength - 1) / kPackLineLength);
}

// The compressed bytes of the program in `host_path` (the encoder's raw form), with each
// piece of the program handed to `each_piece` on the way.
std::optional<uint64_t> MeasurePass(Program& program, const std::string& host_path,
                                    PackEncoder* encoder,
                                    const std::function<void(std::string_view, bool)>& each_piece) {
  TextReader reader;
  if (const int e = reader.Open(host_path); e != 0) {
    program.errors.Raise(e, Place::kSendOpen);
    return std::nullopt;
  }
  std::string piece, encoded;
  uint64_t wire = 0;
  auto count_encoded = [&] {
    wire += encoded.size();
    encoded.clear();
  };
  bool line_ends = false;
  int error = 0;
  while (reader.ReadPiece(piece, line_ends, &error)) {
    if (each_piece) each_piece(piece, line_ends);
    if (encoder) {
      encoder->Feed(piece, encoded);
      if (line_ends) encoder->Feed("\n", encoded);
      count_encoded();
    }
  }
  if (error != 0) {
    reader.Close();
    program.errors.Raise(error, Place::kSendRead);
    return std::nullopt;
  }
  if (encoder) {
    encoder->Finish(encoded);
    count_encoded();
  }
  return wire;
}

std::optional<Measured> MeasureProgram(Program& program, const std::string& host_path,
                                       bool measure_packed, bool measure_xz) {
  Measured measured;
  ServerLineCheck check;
  std::optional<PackEncoder> encoder;
  if (measure_packed) encoder.emplace(PackFormat::kGzip, 0, true);
  uint64_t lines = 0;
  const std::optional<uint64_t> wire =
      MeasurePass(program, host_path, encoder ? &*encoder : nullptr,
                  [&](std::string_view piece, bool line_ends) {
                    check.Feed(piece, line_ends);
                    measured.size += piece.size() + (line_ends ? 1 : 0);
                    lines += line_ends ? 1 : 0;
                  });
  if (!wire) return std::nullopt;
  if (encoder) {
    measured.packed_raw = *wire;
    measured.packed_wire = Base64Wire(*wire);
  }
  measured.plain_wire = measured.size + lines;
  measured.too_long = check.TooLongLine();
  if (measure_packed && measure_xz && measured.size >= kPackFrom) {
    PackEncoder xz(PackFormat::kXz, measured.size, true);
    const std::optional<uint64_t> xz_raw = MeasurePass(program, host_path, &xz, nullptr);
    if (!xz_raw) return std::nullopt;
    measured.xz_raw = *xz_raw;
    measured.xz_wire = Base64Wire(*xz_raw);
  }
  return measured;
}

// A message on rows 13 and 14 under the path, then a key: the file prompt comes back.
void RefuseSend(Console& console, const std::string& dos_path, const std::string& message) {
  console.SetColours(NormalColour, BackgroundColour);
  console.WriteLine(dos_path);
  console.MoveTo(13, 5);
  console.WriteLine(message);
  console.MoveTo(14, 5);
  console.WriteLine("Press any key to return to file selection screen");
  console.WaitForKey();
  console.ReadKey();
}

enum class Outcome { kDone, kAgain };

// Steps 1 to 9: the name, the checks of the local file, the confirmation. Gives the local
// path to send, or the outcome when there is nothing to send.
struct Chosen {
  std::string name, dos_path, host_path;
  std::string stored;  // the local file's name as the directory holds it
  uint64_t size = 0;   // what the server's file will hold
  SendForms forms;
};

// The local programs stand from this row down under the send's field.
constexpr int kSendGridFirstRow = 3;

std::optional<Chosen> ChooseProgram(Program& program, Outcome& outcome) {
  Console& console = program.console;
  ErrorSink& errors = program.errors;
  outcome = Outcome::kDone;
  console.ClearScreen();
  console.WriteText("File to send: ");
  Chosen chosen;
  bool cancelled = false;
  // The programs of LocalDir under the field, to pick from; PgDn and PgUp page.
  NameGrid grid(console, kSendGridFirstRow, kRows, NormalColour, BackgroundColour);
  NamePager pager(grid, ListFiles(MapDosPath(program.settings.LocalDir)));
  pager.Show();
  console.MoveTo(1, 15);
  EditField(console, chosen.name, cancelled, [&](int code) { pager.Key(code); });
  if (cancelled) return std::nullopt;

  chosen.dos_path = program.settings.LocalDir + "\\" + chosen.name;
  if (!IsPlainSendName(chosen.name)) {
    RefuseSend(console, chosen.dos_path,
               "Not a plain file name of " + program.settings.LocalDir + "-nothing was sent");
    outcome = Outcome::kAgain;
    return std::nullopt;
  }
  chosen.host_path = MapDosPath(chosen.dos_path);
  // The typed name finds the local file whatever its letter case; the file's own name is
  // what the server's program gets when it has none of that name.
  chosen.stored = chosen.host_path.substr(chosen.host_path.find_last_of('/') + 1);
  errors.SetPolicy(ErrorPolicy::SendErrorHandler);
  errors.SetHandlerPath(chosen.dos_path);
  // Existence check; a missing file comes back to the prompt through the handler.
  if (const int e = TestOpen(chosen.host_path); e != 0) {
    errors.Raise(e, Place::kSendExists);
    return std::nullopt;
  }
  // The tools were asked for at start-up; a server that did not say goes plain. Packed
  // where that is shorter on the line, as measured, or where a line is too long to type.
  const bool may_pack =
      program.shell.probed && program.shell.has_pack && program.settings.PackAllowed;
  const std::optional<Measured> measured =
      MeasureProgram(program, chosen.host_path, may_pack, program.shell.has_xz && XzBuiltIn());
  if (!measured) return std::nullopt;
  chosen.size = measured->size;
  chosen.forms = ChooseSendForm(*measured, may_pack, program.shell.eight_bit);
  if (const std::optional<long> too_long = measured->too_long; chosen.forms.too_long) {
    RefuseSend(console, chosen.dos_path,
               "Line " + std::to_string(*too_long) + " is too long to send (more than " +
                   std::to_string(kServerLineLimit) + " characters)");
    outcome = Outcome::kAgain;
    return std::nullopt;
  }

  console.ClearScreen();
  console.WriteLine(chosen.dos_path + " will be sent");
  console.MoveTo(2, 1);
  console.WriteLine("Press Enter to begin sending,or Esc to cancel");
  for (;;) {
    console.WaitForKey();
    const std::string key = console.ReadKey();
    if (key.empty()) continue;
    if (key[0] == 13) return chosen;
    if (key[0] == 27) {
      errors.SetPolicy(ErrorPolicy::NoHandler);
      return std::nullopt;
    }
  }
}

// Steps 10 to 18 with the checks: up to three attempts, each replacing the server's
// program only when the server's cksum of the new one matches what was typed.
void Transfer(Program& program, const Chosen& chosen) {
  Console& console = program.console;
  const RemoteNames names = NamesFor(program.settings, chosen.stored);
  StatusRow status(program, chosen.dos_path + " will be sent");
  const Describe describe = [name = chosen.stored,
                             dir = program.settings.RemoteDir](const AttemptResult& result) {
    const std::string where = dir + "/" + (result.server_name.empty() ? name : result.server_name);
    switch (result.outcome) {
      case Attempt::kInstalled:
        return name + " sent to " + where + " (" + std::to_string(result.lines) +
               " lines, checked)";
      case Attempt::kCheckFailed:
        return name + " NOT sent: the check failed " + std::to_string(kAttempts) + " times; " +
               where + " was not changed";
      case Attempt::kRefused:
        return name + " NOT sent: " + result.reply;
      case Attempt::kLineLost:
        return result.typed
                   ? name + ": the line was lost; whether " + where + " holds it is not known"
                   : name + " NOT sent: the line was lost; " + where + " was not changed";
      case Attempt::kStopped:
        // The program is put in place only by the commit, which a stop never types.
        return name +
               (result.unconfirmed ? " NOT sent: stopped (unconfirmed); "
                                   : " NOT sent: stopped; ") +
               where + " was not changed";
      case Attempt::kNoAnswer:
        break;
    }
    return result.typed
               ? name + ": the server did not answer; whether " + where + " holds it is not known"
               : name + " NOT sent: the server did not answer; " + where + " was not changed";
  };
  AttemptResult result;
  // Keys typed ahead of the send are thrown away: from here on a key stops it.
  while (!console.ReadKey().empty()) {
  }
  SendForm form = chosen.forms.form;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    program.line.DrainInput();
    if (attempt > 1) {
      console.ClearScreen();
      console.WriteLine("Check failed, sending again (" + std::to_string(attempt) + " of " +
                        std::to_string(kAttempts) + ")");
      console.MoveTo(3, 1);
    } else {
      // The confirmation gives way to what stops the send.
      console.MoveTo(2, 1);
      console.WriteText(std::string("Sending -press Esc to stop").append(kColumns - 27, ' '));
      console.MoveTo(3, 1);
    }
    result = SendAttempt(program, chosen.host_path, names, form, chosen.size, status, describe);
    if (result.outcome != Attempt::kCheckFailed) break;
    if (form.raw) {
      GiveUpEightBit(program);
      form = chosen.forms.base64;
    }
  }
  program.in_flight = {};
  program.errors.SetPolicy(ErrorPolicy::NoHandler);
  program.last.text = describe(result);
  if (program.UsbMounted) UnmountUsb(program);
}

Outcome SendOnce(Program& program) {
  Outcome outcome = Outcome::kDone;
  const std::optional<Chosen> chosen = ChooseProgram(program, outcome);
  if (chosen) Transfer(program, *chosen);
  return outcome;
}

// Arms the file selection's restart for the handler while the send is at it.
class RestartPoint {
 public:
  explicit RestartPoint(ErrorSink& errors) : errors_(errors) { errors_.SetSendRestartArmed(true); }
  ~RestartPoint() { errors_.SetSendRestartArmed(false); }
  RestartPoint(const RestartPoint&) = delete;
  RestartPoint& operator=(const RestartPoint&) = delete;

 private:
  ErrorSink& errors_;
};

}  // namespace

void SendProgram(Program& program) {
  if (!LocalDirReady(program, "Nothing sent")) return;
  for (;;) {
    try {
      const RestartPoint restart(program.errors);
      if (SendOnce(program) == Outcome::kDone) return;
    } catch (const SendRestart&) {
      // The file to send was not found: the file prompt comes back on a cleared screen.
    }
  }
}

}  // namespace vni
