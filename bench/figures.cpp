/*
 * Reduces the figures of benchmark calls to medians, fits and growth texts and prints them as
 * tables, and turns runs and variants into text and back. A run goes out through Serialize as one
 * line per record, and Deserialize adds such lines one at a time to a run. PrintTable then reads
 * the collected runs, picks a figure from each call through a small function, and puts the median
 * or the reason for its absence in a cell. Figures are optional values throughout, so an
 * unmeasured one shows as n/a or a dash and does not count as zero. The functions share constant
 * tables and no changing state.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>

namespace korvane::bench {

namespace {

using Pick = std::function<std::optional<double>(const CallFigures&)>;

// The middle value of what `pick` finds in the calls. A call without the figure is left out and
// does not count as zero, so the median may rest on fewer calls than the run has.
std::optional<double> Median(const RunFigures& run, const Pick& pick) {
    std::vector<double> values;
    for (const CallFigures& c : run.calls)
        if (auto v = pick(c)) values.push_back(*v);
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // With an even count the two middle values are averaged: of 1, 2, 4 and 9, n is 4 and the
    // result is (values[1] + values[2]) / 2 = 3. The empty case has returned above, so the index n
    // / 2 - 1 is in range here.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `format` has to hold exactly one conversion, for a double, since the compiler cannot check a
// format passed in as a variable. Text beyond 63 characters is cut by snprintf.
std::string Format(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The median over the calls, or why there is none.
std::string Cell(const RunFigures& run, const Pick& pick, const char* format, const std::string& missing) {
    // The order of the tests picks the most basic reason: `missing` is given when calls did
    // complete but none has the figure. These two reasons open with "n/a (", which Pair and
    // PrintTable's AtHolds look for, so a change of wording has to keep that prefix.
    if (!run.ran) return "n/a (not run)";
    if (run.calls.empty()) return "n/a (no call completed)";
    auto median = Median(run, pick);
    return median ? Format(*median, format) : missing;
}

// Two figures in one cell, as "1.20 / 0.90". When the whole run has none, both halves would give
// the same reason, so it is printed once. A plain "n/a" lacks the parenthesis and does not match,
// so one missing half still shows beside the other, as "n/a / 0.90".
std::string Pair(const RunFigures& run, const Pick& a, const Pick& b, const char* format) {
    std::string x = Cell(run, a, format, "n/a"), y = Cell(run, b, format, "n/a");
    return x.rfind("n/a (", 0) == 0 ? x : x + " / " + y;
}

// Both ends or nothing: with one end unmeasured, the other's figure alone would pass for the total
// of the call and pull the median down.
std::optional<double> Sum(std::optional<double> a, std::optional<double> b) {
    if (!a || !b) return std::nullopt;
    return *a + *b;
}

// The member pointer chooses the caller's or the callee's figure, so one function serves both
// rows.
std::string Idle(const RunFigures& run, std::optional<double> RunFigures::*which) {
    if (!(run.*which)) return "n/a";
    return Format(*(run.*which), "%.1f");
}

// Each pair of processes' calls, in order.
std::vector<std::vector<const CallFigures*>> BySeries(const RunFigures& run) {
    // The groups hold pointers into run.calls, so they are valid as long as the run lives and its
    // calls are not added to or moved.
    std::vector<std::vector<const CallFigures*>> series;
    for (const CallFigures& c : run.calls) {
        // A new group starts wherever the series number differs from that of the group before, so
        // the calls of one series have to stand together in run.calls: series 1, 1, 2, 1 would
        // give three groups. Each group gets its first call in the same pass, which is what makes
        // front() valid in this test.
        if (series.empty() || c.series != series.back().front()->series) series.emplace_back();
        series.back().push_back(&c);
    }
    return series;
}

// Resident after the first call and after the last one of one pair of processes: the first
// call loads what every call needs, so growth is counted from there. Of several pairs, the
// one that grew most over its second half.
std::string Growth(const RunFigures& run, std::optional<double> CallFigures::*which) {
    std::string worst;
    double worstGrowth = 0;
    const auto series = BySeries(run);
    for (const auto& calls : series) {
        // One pair with too few calls, or with its first or last figure missing, makes the whole
        // cell n/a, so that the worst is not picked from just some of the pairs.
        if (!run.ran || calls.size() < 2) return "n/a (fewer than 2 calls)";
        auto first = calls.front()->*which, last = calls.back()->*which;
        if (!first || !last) return "n/a";
        std::string text =
            Format(*first, "%.1f") + " -> " + Format(*last, "%.1f") + " (" + Format(*last - *first, "%+.1f") + ")";
        // The first calls fill caches and the heap; growth that goes on shows in the second
        // half. Its highest point against the first half's, not its last: the heap rises and
        // falls back over a few calls, and a last call taken at a crest reads as growth.
        double growth = *last - *first;
        // From four calls on, each half has at least two. With fewer, the growth compared between
        // pairs remains the last call's figure less the first's.
        if (calls.size() >= 4) {
            // An odd count gives the middle call to the second half: of five calls, 0 and 1 are
            // the first half, 2 to 4 the second.
            const size_t half = calls.size() / 2;
            auto high = [&](size_t from, size_t to) {
                std::optional<double> top;
                // Calls without the figure are passed over, and a half with none at all gives no
                // high, in which case the growth from first to last stands.
                for (size_t i = from; i < to; ++i)
                    if (auto v = calls[i]->*which; v && (!top || *v > *top)) top = v;
                return top;
            };
            if (auto before = high(0, half), after = high(half, calls.size()); before && after) {
                // For 50, 60, 58, 61, 59, 60 the highs of the halves are 60 and 61, so growth is
                // +1.0, although the last call is 10 above the first. The text shows both numbers,
                // but this one ranks the pairs.
                growth = *after - *before;
                text += ", second half's high " + Format(growth, "%+.1f");
            }
        }
        // The test for an empty text lets the first pair in even when it shrank: its negative
        // growth would not beat the starting 0, and the cell would have no text.
        if (worst.empty() || growth > worstGrowth) {
            worst = text;
            worstGrowth = growth;
        }
    }
    // Reached with no text when there were no calls and so no groups; the test inside the loop did
    // not run.
    if (worst.empty()) return "n/a (fewer than 2 calls)";
    return series.size() > 1 ? worst + ", most of " + std::to_string(series.size()) + " pairs" : worst;
}

}  // namespace

// The variant in words for a reader; Args gives the short form that Parse takes. The pattern is
// named each time and the rest where it differs from a plain call: moving, H.264 and 3 % loss give
// "moving pattern, H.264, 3 % loss".
std::string Variant::Name() const {
    std::string name = still ? "still pattern" : "moving pattern";
    if (fastEncoding) name += ", encoder at baresip's speed";
    if (h264) name += ", H.264";
    if (!windowsShown) name += ", windows hidden";
    if (lossPercent > 0) name += ", " + std::to_string(lossPercent) + " % loss";
    // A drop is named together with the limit it falls from, and the limit is named twice because
    // the link goes back to it. This case has to come before the one for a steady limit, which
    // would also match.
    if (limitKbps > 0 && dropToKbps > 0)
        name += ", " + std::to_string(limitKbps) + " kbit/s, " + std::to_string(dropToKbps) + " mid-call, then " +
                std::to_string(limitKbps) + " again";
    else if (limitKbps > 0) name += ", limited to " + std::to_string(limitKbps) + " kbit/s";
    return name;
}

// The inverse of Parse: a moving H.264 variant with 3 % loss becomes "moving,h264,loss3". Every
// word written here needs its branch in Parse, and a new field needs both, or it is lost on the
// way.
std::string Variant::Args() const {
    return std::string(still ? "still" : "moving") + (fastEncoding ? ",fast" : "") + (h264 ? ",h264" : "") +
           (windowsShown ? "" : ",hidden") +
           (lossPercent > 0 ? ",loss" + std::to_string(lossPercent) : "") +
           (limitKbps > 0 ? ",limit" + std::to_string(limitKbps) : "") +
           (dropToKbps > 0 ? ",drop" + std::to_string(dropToKbps) : "");
}

// Reads a comma-separated list into a variant of its own and copies it to `*variant` at the end,
// so the caller's value is untouched when the text is refused. Items may come in any order, and a
// later one overrides an earlier one on the same field.
bool Variant::Parse(const std::string& text, Variant* variant) {
    Variant v;
    size_t start = 0;
    // The comparison includes the end of the text, so an empty text or a trailing comma yields one
    // empty item, which no branch accepts, and the whole is refused.
    while (start <= text.size()) {
        // After the last item find gives npos, and min brings that back to the text's length. For
        // "moving,h264" the items end at 6 and 11; start then becomes 12, past the length of 11,
        // and the loop stops.
        size_t end = std::min(text.find(',', start), text.size());
        std::string part = text.substr(start, end - start);
        // The words without a number are compared whole, the numbered ones by prefix. The bounds
        // on their length ask for at least one character after the prefix and keep the number
        // short enough for an int: at most five characters after "limit" or "drop".
        if (part == "still") v.still = true;
        else if (part == "moving") v.still = false;
        else if (part == "hidden") v.windowsShown = false;
        else if (part == "fast") v.fastEncoding = true;
        else if (part == "h264") v.h264 = true;
        else if (part.rfind("loss", 0) == 0 && part.size() > 4 && part.size() < 7) v.lossPercent = std::stoi(part.substr(4));
        else if (part.rfind("limit", 0) == 0 && part.size() > 5 && part.size() < 11) v.limitKbps = std::stoi(part.substr(5));
        else if (part.rfind("drop", 0) == 0 && part.size() > 4 && part.size() < 10) v.dropToKbps = std::stoi(part.substr(4));
        else return false;
        start = end + 1;
    }
    // A minus sign gets through the length tests, as in "loss-5", so the sign is tested here. Zero
    // is accepted and means the same as leaving the item out.
    if (v.lossPercent < 0 || v.lossPercent > 100 || v.limitKbps < 0 || v.dropToKbps < 0) return false;
    // A drop needs a limit to fall from and to return to. The test waits until all items are read,
    // because "drop" may stand before "limit".
    if (v.dropToKbps > 0 && v.limitKbps == 0) return false;
    *variant = v;
    return true;
}

// Splits the CPU time of a call into a fixed part and a part per second held, from the line
// through two points. With holds of 5 s and 20 s costing 1.5 s and 5.25 s, steady is 3.75 / 15 =
// 0.25 s/s and fixed is 1.5 - 0.25 * 5 = 0.25 s.
std::optional<Fit> FitCpu(const RunFigures& run, const Options& options) {
    auto at = [&](int hold) {
        // Calls of another hold give nullopt, and so do calls with one end unmeasured; Median
        // passes over both. One run can thus hold the short and the long calls mixed.
        return Median(run, [hold](const CallFigures& c) {
            return c.holdMs == hold ? Sum(c.cpuCaller, c.cpuCallee) : std::nullopt;
        });
    };
    auto shortCalls = at(options.holdMs), longCalls = at(options.longHoldMs);
    // Equal holds would divide by zero below, and swapped ones would put the two points under the
    // wrong names.
    if (!shortCalls || !longCalls || options.longHoldMs <= options.holdMs) return std::nullopt;
    Fit fit;
    // The holds are integers in milliseconds; dividing by 1000.0 gives seconds without losing the
    // fraction.
    fit.steady = (*longCalls - *shortCalls) / ((options.longHoldMs - options.holdMs) / 1000.0);
    fit.fixed = *shortCalls - fit.steady * options.holdMs / 1000.0;
    return fit;
}

namespace {

// Notes may have several lines, but a record is one line, so each newline is written as a
// backslash and an n. Unescape turns that pair back.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound on i + 1 keeps a backslash at the very end from reading past the text; it is
        // copied as it stands, like one followed by another letter.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

using Field = std::optional<double> CallFigures::*;
// The optional figures of a call with their keys on a CALL line. Serialize and Deserialize both
// walk this table, so a figure added here is written and read without further change. A key must
// hold no space or equals sign and must differ from the others, from hold, stamped and span, and
// from the keys RoleKey makes.
const std::pair<const char*, Field> kCallFields[] = {
    {"setup", &CallFigures::setupMs},
    {"first", &CallFigures::firstFrameMs},
    {"active", &CallFigures::streamActiveMs},
    {"c2d", &CallFigures::captureToDisplayMs},
    {"fps", &CallFigures::paintedFps},
    {"cpuA", &CallFigures::cpuCaller},
    {"cpuB", &CallFigures::cpuCallee},
    {"peakA", &CallFigures::peakCaller},
    {"peakB", &CallFigures::peakCallee},
    {"rssA", &CallFigures::rssCaller},
    {"rssB", &CallFigures::rssCallee},
    {"anonA", &CallFigures::anonCaller},
    {"anonB", &CallFigures::anonCallee},
    {"longest", &CallFigures::longestFreezeMs},
    {"frozen", &CallFigures::frozenMsPerMinute},
    {"settle", &CallFigures::settleMs},
    {"agap", &CallFigures::audioGapMs},
    {"moving", &CallFigures::movingAgainMs},
    {"ceiling", &CallFigures::backAtCeilingMs},
};

// Seventeen significant digits are enough for a double to come back from text as exactly the same
// value, so medians taken after reading equal those taken before.
std::string Number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Indexed by the same role number as byRole and seen in ThreadCpu, so the order has to follow
// ThreadRole's. A name too many does not compile, but one too few leaves a null pointer at the
// end.
const char* const kRoleNames[kThreadRoles] = {
    "video source, encoder and sending", "sound source, encoder and sending",
    "jitter buffers, depayloaders, decoders", "sockets in (RTP, RTCP)", "RTCP, jitter-buffer timers, resends",
    "UI thread (painting)", "SIP, media worker and the rest"};

std::string RoleKey(std::size_t role) { return "thread" + std::to_string(role); }

// What the threads of a run's calls used per second of their stretches, or nullopt.
std::optional<ThreadCpu> ThreadsOf(const RunFigures& run) {
    // Stays empty until a call with thread figures turns up, so a run without them is told apart
    // from one whose threads used nothing.
    std::optional<ThreadCpu> sum;
    for (const CallFigures& c : run.calls)
        if (c.threads) {
            if (!sum) sum.emplace();
            sum->Add(*c.threads);
        }
    return sum;
}

}  // namespace

// Sorts a thread by the start of its name; the first match wins and whatever matches nothing falls
// to Rest. The main thread is settled before its name is looked at.
ThreadRole RoleOf(const std::string& name, bool mainThread) {
    if (mainThread) return ThreadRole::Ui;
    auto starts = [&](std::initializer_list<const char*> prefixes) {
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // test for a prefix. The same idiom is used on lines, cells and run names below.
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return name.rfind(p, 0) == 0; });
    };
    // The camera and the test pattern are both named "source"; a still pattern is sent on
    // imagefreeze's thread; a sound device comes as autoaudiosrc's child.
    if (starts({"source:", "imagefreeze"})) return ThreadRole::VideoSend;
    if (starts({"audiotestsrc", "autoaudiosrc"})) return ThreadRole::AudioSend;
    // Linux keeps 15 characters of a thread's name, and "rtpjitterbuffer" has exactly 15, so any
    // number or pad name after it is cut off. A longer prefix would not match a name read from
    // /proc.
    if (starts({"rtpjitterbuffer"})) return ThreadRole::Receive;
    if (starts({"rtpsrc:", "rtcpsrc:"})) return ThreadRole::Sockets;
    if (starts({"rtpsession", "timer", "rtprtxsend"})) return ThreadRole::Rtcp;
    return ThreadRole::Rest;
}

// Times and stretches are added separately and divided when printed, so longer calls weigh more: 2
// s over 10 s and 1 s over 20 s give 3 / 30 = 0.1 s/s, not the mean of the two rates, 0.125.
void ThreadCpu::Add(const ThreadCpu& other) {
    seconds += other.seconds;
    for (std::size_t i = 0; i < kThreadRoles; ++i) {
        byRole[i] += other.byRole[i];
        // Once seen in one call, a role counts as seen in the sum, even if the other calls had no
        // such thread.
        seen[i] = seen[i] || other.seen[i];
    }
}

// One RUN line, one MEDIA line, then a NOTE line per note and a CALL line per call in their order.
// A figure without a value is left out, and so reads back as none. The run's name and the calls'
// series are not written; a reader has to know them from elsewhere.
std::vector<std::string> Serialize(const RunFigures& run) {
    std::vector<std::string> lines;
    // to_string makes a bool "1" or "0", and Deserialize compares with "1".
    std::string head = "RUN ran=" + std::to_string(run.ran) + " video=" + std::to_string(run.video) +
                       " peak=" + std::to_string(run.peakPerCall) + " failed=" + std::to_string(run.failedCalls);
    if (run.idleCaller) head += " idleA=" + Number(*run.idleCaller);
    if (run.idleCallee) head += " idleB=" + Number(*run.idleCallee);
    lines.push_back(head);
    // Written as it is, without Escape, so `media` has to be a single line.
    lines.push_back("MEDIA " + run.media);
    for (const std::string& note : run.notes) lines.push_back("NOTE " + Escape(note));
    for (const CallFigures& c : run.calls) {
        std::string line = "CALL hold=" + std::to_string(c.holdMs) + " stamped=" + std::to_string(c.stamped);
        for (const auto& [key, field] : kCallFields)
            if (c.*field) line += std::string(" ") + key + "=" + Number(*(c.*field));
        if (c.threads) {
            // The span goes before the thread keys because Deserialize makes the thread figures
            // when it meets it, and passes over thread keys until then.
            line += " span=" + Number(c.threads->seconds);
            // Only roles that were seen get a key; its presence is what sets `seen` again on
            // reading, so a role seen with zero time is still kept apart from one without a
            // thread.
            for (std::size_t i = 0; i < kThreadRoles; ++i)
                if (c.threads->seen[i]) line += " " + RoleKey(i) + "=" + Number(c.threads->byRole[i]);
        }
        lines.push_back(line);
    }
    return lines;
}

// Adds one line to `run`, the first word telling its kind; lines and keys it does not know are
// passed over. Notes and calls are appended, so they keep the order of the lines, and a run read
// into twice would hold both. Numbers are expected as Serialize writes them: stoi and stod throw
// on text that is no number.
void Deserialize(const std::string& line, RunFigures& run) {
    auto pairs = [&](const std::function<void(const std::string&, const std::string&)>& each) {
        // Starts at the first space, which skips the word for the line's kind. Each item runs to
        // the next space, so a value cannot contain one; this is why MEDIA and NOTE take the rest
        // of their line whole and do not come through here.
        size_t start = line.find(' ');
        while (start != std::string::npos) {
            size_t end = line.find(' ', start + 1);
            std::string item = line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
            size_t eq = item.find('=');
            if (eq != std::string::npos) each(item.substr(0, eq), item.substr(eq + 1));
            start = end;
        }
    };
    if (line.rfind("RUN ", 0) == 0) {
        pairs([&](const std::string& k, const std::string& v) {
            if (k == "ran") run.ran = v == "1";
            if (k == "video") run.video = v == "1";
            if (k == "peak") run.peakPerCall = v == "1";
            if (k == "failed") run.failedCalls = std::stoi(v);
            if (k == "idleA") run.idleCaller = std::stod(v);
            if (k == "idleB") run.idleCallee = std::stod(v);
        });
    } else if (line.rfind("MEDIA ", 0) == 0) {
        run.media = line.substr(6);
    } else if (line.rfind("NOTE ", 0) == 0) {
        run.notes.push_back(Unescape(line.substr(5)));
    } else if (line.rfind("CALL ", 0) == 0) {
        CallFigures c;
        pairs([&](const std::string& k, const std::string& v) {
            if (k == "hold") c.holdMs = std::stoi(v);
            if (k == "stamped") c.stamped = v == "1";
            for (const auto& [key, field] : kCallFields)
                if (k == key) c.*field = std::stod(v);
            if (k == "span") c.threads.emplace().seconds = std::stod(v);
            // The condition on c.threads ends the loop at once when no span has come, so the
            // pointer-like access inside does not touch an empty optional.
            for (std::size_t i = 0; i < kThreadRoles && c.threads; ++i)
                if (k == RoleKey(i)) {
                    c.threads->byRole[i] = std::stod(v);
                    c.threads->seen[i] = true;
                }
        });
        run.calls.push_back(c);
    }
}

// Works out the cells first and prints them after: the main table, the threads' table if there is
// data for one, the loss and bandwidth tables if variants are asked for, then the notes. All of it
// goes to standard output.
void PrintTable(const Options& options, const AllFigures& all) {
    const RunFigures& k = all.korvane;
    const RunFigures& b = all.baresip;
    // A missing first frame has two causes, no video on the calls or video that was not seen, and
    // the run's `video` flag decides which one the cell names.
    std::string noVideoK = k.video ? "n/a (no remote frame)" : "n/a (no video)";
    std::string noVideoB = b.video ? "n/a (no remote frame)" : "n/a (no video)";
    std::string peak = "peak resident per call, caller / callee (MB)";
    // Both columns share the row's label, so the weaker wording applies as soon as one side's peak
    // could not be taken per call.
    if (!k.peakPerCall || !b.peakPerCall) peak = "peak resident (VmHWM, whole run where not resettable), caller / callee (MB)";
    const auto kSeries = BySeries(k);
    // Taken from Korvane's first pair of processes and used in the labels of the resident rows for
    // both columns; it stays 0 when Korvane has no calls.
    int n = kSeries.empty() ? 0 : static_cast<int>(kSeries.front().size());  // the calls of one pair of processes
    auto held = [](int ms) { return Format(ms / 1000.0, "%g") + " s"; };
    auto AtHolds = [&](const RunFigures& run) {
        auto at = [&](int hold) {
            return Cell(run, [hold](const CallFigures& c) {
                return c.holdMs == hold ? Sum(c.cpuCaller, c.cpuCallee) : std::nullopt;
            }, "%.2f", "n/a");
        };
        std::string a = at(options.holdMs);
        // As in Pair, a reason that holds for the whole run is printed once and not for each hold.
        return a.rfind("n/a (", 0) == 0 ? a : a + " / " + at(options.longHoldMs);
    };
    auto Steady = [&](const RunFigures& run) -> std::string {
        if (!run.ran) return "n/a (not run)";
        auto fit = FitCpu(run, options);
        return fit ? Format(fit->steady, "%.3f") : "n/a";
    };
    auto Fixed = [&](const RunFigures& run) -> std::string {
        if (!run.ran) return "n/a (not run)";
        auto fit = FitCpu(run, options);
        // FitCpu gives seconds, while the row is in milliseconds.
        return fit ? Format(fit->fixed * 1000, "%.0f") : "n/a";
    };
    auto FloorCell = [](const FloorFigures& f) -> std::string { return f.steady ? Format(*f.steady, "%.3f") : "n/a"; };
    auto Ratio = [&](const RunFigures& run, const FloorFigures& f) -> std::string {
        auto fit = run.ran ? FitCpu(run, options) : std::nullopt;
        // Needs both a fit and a floor above zero, since the floor is the divisor: 0.39 s/s
        // against 0.30 gives "1.30 x".
        if (!fit || !f.steady || *f.steady <= 0) return "n/a";
        return Format(fit->steady / *f.steady, "%.2f") + " x";
    };
    auto PaintShare = [&]() -> std::string {
        auto shown = all.still.ran ? FitCpu(all.still, options) : std::nullopt;
        auto hidden = all.stillHidden.ran ? FitCpu(all.stillHidden, options) : std::nullopt;
        if (!shown || !hidden || shown->steady <= 0) return "n/a";
        // The share is what hiding the windows saves, as a part of the shown cost: 0.40 s/s shown
        // and 0.30 hidden give 25 %. The figure goes negative if the hidden run cost more.
        return Format((shown->steady - hidden->steady) / shown->steady * 100, "%.0f") + " % (" +
               Format(hidden->steady, "%.3f") + " s/s hidden)";
    };
    const std::string baresipLoss = "n/a (its fake display reports no frames)";
    struct Row {
        std::string figure, korvane, baresip, target;
    };
    std::vector<Row> rows = {
        {"media on each call", k.ran ? k.media : "-", b.ran ? b.media : "-", "two-way CIF 30 fps video"},
        {"calls measured / failed", std::to_string(k.calls.size()) + " / " + std::to_string(k.failedCalls),
         std::to_string(b.calls.size()) + " / " + std::to_string(b.failedCalls), "-"},
        {"call set-up, INVITE sent to connected (ms)",
         Cell(k, [](const CallFigures& c) { return c.setupMs; }, "%.2f", "n/a"),
         Cell(b, [](const CallFigures& c) { return c.setupMs; }, "%.2f", "n/a"), "<= 2 ms"},
        {"answer to first remote frame painted (ms)",
         Cell(k, [](const CallFigures& c) { return c.firstFrameMs; }, "%.1f", noVideoK),
         Cell(b, [](const CallFigures& c) { return c.firstFrameMs; }, "%.1f", noVideoB), "<= 150 ms"},
        {"answer to video render CME_STREAM_ACTIVE (ms)",
         Cell(k, [](const CallFigures& c) { return c.streamActiveMs; }, "%.1f", noVideoK), "-", "-"},
        {"remote frames painted per second, caller's window",
         Cell(k, [](const CallFigures& c) { return c.paintedFps; }, "%.1f", k.video ? "n/a (hold too short)" : noVideoK),
         "-", "30 (CIF 30 fps)"},
        {"capture to display, caller's window (ms)",
         Cell(k, [](const CallFigures& c) { return c.captureToDisplayMs; }, "%.1f",
              k.video ? "n/a (no stamped frame read)" : noVideoK),
         "n/a (baresip's sources carry no stamp)", "<= 60 ms"},
        {"CPU per call held " + held(options.holdMs) + " / " + held(options.longHoldMs) + ", both ends (s)",
         AtHolds(k), AtHolds(b), "-"},
        {"CPU per call, caller / callee, all holds (s)",
         Pair(k, [](const CallFigures& c) { return c.cpuCaller; }, [](const CallFigures& c) { return c.cpuCallee; },
              "%.2f"),
         Pair(b, [](const CallFigures& c) { return c.cpuCaller; }, [](const CallFigures& c) { return c.cpuCallee; },
              "%.2f"),
         "-"},
        {"steady CPU per call-second, both ends, like for like: still pattern, video encoder at baresip's speed (s/s)",
         Steady(all.stillFast), Steady(b), "<= baresip's"},
        {"steady CPU per call-second, both ends, still pattern, our video encoder's speed (s/s)", Steady(all.still), "-",
         "-"},
        {"steady CPU per call-second, both ends, moving pattern (s/s)", Steady(k), "-",
         "<= 1.3 x floor" + (all.floorMoving.steady ? " (" + Format(1.3 * *all.floorMoving.steady, "%.3f") + ")"
                                                     : std::string())},
        {"bare GStreamer floor, both ends, moving / still pattern (s/s)",
         FloorCell(all.floorMoving) + " / " + FloorCell(all.floorStill), "-", "-"},
        {"steady CPU against the floor, moving / still pattern", Ratio(k, all.floorMoving) + " / " +
         Ratio(all.still, all.floorStill), "-", "<= 1.3 (moving)"},
        {"bare GStreamer floor with RTP (rtpbin over loopback), moving / still pattern (s/s)",
         FloorCell(all.rtpFloorMoving) + " / " + FloorCell(all.rtpFloorStill), "-", "-"},
        {"steady CPU against the floor with RTP, moving / still pattern",
         Ratio(k, all.rtpFloorMoving) + " / " + Ratio(all.still, all.rtpFloorStill), "-", "-"},
        {"media on each call, H.264 rows", all.korvaneH264.ran ? all.korvaneH264.media : "-",
         all.baresipH264.ran ? all.baresipH264.media : "-", "-"},
        {"answer to first remote frame painted, H.264 (ms)",
         Cell(all.korvaneH264, [](const CallFigures& c) { return c.firstFrameMs; }, "%.1f", "n/a"),
         Cell(all.baresipH264, [](const CallFigures& c) { return c.firstFrameMs; }, "%.1f", "n/a"), "<= 150 ms"},
        {"capture to display, caller's window, H.264 (ms)",
         Cell(all.korvaneH264, [](const CallFigures& c) { return c.captureToDisplayMs; }, "%.1f", "n/a"), "-",
         "<= 60 ms"},
        {"remote frames painted per second, caller's window, H.264",
         Cell(all.korvaneH264, [](const CallFigures& c) { return c.paintedFps; }, "%.1f", "n/a"), "-",
         "30 (CIF 30 fps)"},
        {"steady CPU per call-second, both ends, moving pattern, H.264 (s/s)", Steady(all.korvaneH264), "-",
         "<= VP8's (" + Steady(k) + ")"},
        {"steady CPU per call-second, both ends, like for like, H.264 (s/s)", Steady(all.stillFastH264),
         Steady(all.baresipH264), "<= VP8's (" + Steady(all.stillFast) + ")"},
        {"fixed CPU per call (set-up, tear-down), both ends, moving / still (ms)",
         Fixed(k) + " / " + Fixed(all.still), Fixed(b), "< 20 ms"},
        {"painting's share of Korvane's steady CPU (still pattern; windows hidden)", PaintShare(), "-", "-"},
        {peak,
         Pair(k, [](const CallFigures& c) { return c.peakCaller; }, [](const CallFigures& c) { return c.peakCallee; },
              "%.1f"),
         Pair(b, [](const CallFigures& c) { return c.peakCaller; }, [](const CallFigures& c) { return c.peakCallee; },
              "%.1f"),
         "-"},
        {"resident idle, listening: callee (MB)", Idle(k, &RunFigures::idleCallee), Idle(b, &RunFigures::idleCallee),
         "<= 80 MB"},
        {"resident idle: caller (MB)", Idle(k, &RunFigures::idleCaller), Idle(b, &RunFigures::idleCaller), "<= 80 MB"},
        {"resident after call 1 -> " + std::to_string(n) + ", callee (MB)", Growth(k, &CallFigures::rssCallee),
         Growth(b, &CallFigures::rssCallee), "no growth over 100 calls"},
        {"resident after call 1 -> " + std::to_string(n) + ", caller (MB)", Growth(k, &CallFigures::rssCaller),
         Growth(b, &CallFigures::rssCaller), "no growth over 100 calls"},
        {"of which anonymous (RssAnon), callee (MB)", Growth(k, &CallFigures::anonCallee),
         Growth(b, &CallFigures::anonCallee), "-"},
        {"of which anonymous (RssAnon), caller (MB)", Growth(k, &CallFigures::anonCaller),
         Growth(b, &CallFigures::anonCaller), "-"},
    };
    // A table of rows under its header, each column as wide as its widest cell.
    using Cells = std::vector<std::string>;
    // Each row needs at least as many cells as the header, because the columns are counted from
    // the header and rows are indexed by it.
    auto printCells = [](const std::vector<Cells>& table, const Cells& header) {
        std::vector<std::size_t> w(header.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            w[i] = header[i].size();
            for (const Cells& r : table) w[i] = std::max(w[i], r[i].size());
        }
        auto line = [&](const Cells& cells) {
            // The widths are counted in bytes by size(), and printf pads by bytes too, so the two
            // agree.
            for (std::size_t i = 0; i < w.size(); ++i)
                std::printf("| %-*s ", static_cast<int>(w[i]), cells[i].c_str());
            std::printf("|\n");
        };
        line(header);
        Cells rule;
        // A row of dashes as wide as each column, printed through the same `line`, which makes the
        // output a Markdown table as well as a readable one.
        for (std::size_t width : w) rule.push_back(std::string(width, '-'));
        line(rule);
        for (const Cells& r : table) line(r);
    };
    const Row kHeader{"figure", "Korvane", "baresip", "target"};
    auto printTable = [&](const std::vector<Row>& table, const Row& header) {
        std::vector<Cells> cells;
        for (const Row& r : table) cells.push_back({r.figure, r.korvane, r.baresip, r.target});
        printCells(cells, {header.figure, header.korvane, header.baresip, header.target});
    };
    // Rounded up so that every round has the same number of calls: 10 calls in 3 rounds give (10 +
    // 2) / 3 = 4 a round, and the text below reports 12. The number of rounds has to be above
    // zero.
    const int perRound = std::max(1, (options.calls + options.rounds - 1) / options.rounds);
    std::printf("\nCall benchmark on loopback: %d calls per stack and variant at each of two holds, %d ms and %d ms,\n"
                "in %d rounds that take the variants in turn; medians over the calls. Korvane's column is the moving\n"
                "pattern unless the row says otherwise.\n"
                "Korvane: a Korvane process dials (the contract, in-process) an auto-answering Korvane process.\n"
                "baresip: two baresip processes, one answering at once; set-up is /dial to \"Call established\".\n\n",
                perRound * options.rounds, options.holdMs, options.longHoldMs, options.rounds);
    printTable(rows, kHeader);

    std::vector<std::pair<std::string, std::optional<ThreadCpu>>> profiled = {
        {"moving", ThreadsOf(k)},
        {"like for like", ThreadsOf(all.stillFast)},
        {"moving, H.264", ThreadsOf(all.korvaneH264)},
        {"floor, moving", all.floorMoving.threads},
        {"floor with RTP, moving", all.rtpFloorMoving.threads}};
    // Without thread figures from any of the five the whole table is left out, since each of its
    // cells would read n/a.
    if (std::any_of(profiled.begin(), profiled.end(), [](const auto& p) { return p.second.has_value(); })) {
        std::printf("\nWhere Korvane's steady CPU goes, both ends (s/s): each thread's CPU time (from /proc) over the\n"
                    "long holds, from 1 s after connecting to the hang-up, by what the thread's name says it runs.\n"
                    "The floor decodes on its source threads, and has no sockets, RTCP or windows; the floor\n"
                    "with RTP has rtpbin's sockets, jitter buffers and RTCP, and no windows.\n\n");
        std::vector<Cells> threadRows;
        // One role's share, or all of them (kThreadRoles).
        auto cell = [](const std::optional<ThreadCpu>& t, std::size_t role) -> std::string {
            if (!t || t->seconds <= 0) return "n/a";
            // A dash says that no thread of this kind was there, as with the floor's windows;
            // 0.000 would say that one was there and used next to nothing.
            if (role < kThreadRoles && !t->seen[role]) return "-";  // no thread of that kind
            double v = 0;
            // The role number one past the last matches every role, so the same loop gives a
            // single share or the total.
            for (std::size_t i = 0; i < kThreadRoles; ++i)
                if (role == kThreadRoles || role == i) v += t->byRole[i];
            return Format(v / t->seconds, "%.3f");
        };
        // Runs one step past the last role for the row of totals; there the row's name must not
        // come from kRoleNames, which has no such entry.
        for (std::size_t i = 0; i <= kThreadRoles; ++i) {
            Cells r{i < kThreadRoles ? kRoleNames[i] : "all threads"};
            for (const auto& [name, threads] : profiled) r.push_back(cell(threads, i));
            threadRows.push_back(std::move(r));
        }
        Cells header{"thread"};
        for (const auto& [name, threads] : profiled) header.push_back(name);
        printCells(threadRows, header);
    }

    if (options.variants) {
        std::printf("\nUnder random loss on loopback (each way, nftables' numgen on the media ports), %d calls held %d ms"
                    " each, medians:\n\n",
                    options.lossCalls, options.lossHoldMs);
        if (all.loss.empty()) {
            // The first reason that holds is given, from the most specific to the least: a note
            // left by the loss runs, then the option, then Korvane itself not being run.
            const std::string why = !all.lossNote.empty()               ? all.lossNote
                                    : options.loss == Options::Loss::Off ? "not asked for (--loss off)"
                                    : !options.korvane                   ? "Korvane not run"
                                                                         : "no loss row ran";
            std::printf("  skipped: %s\n", why.c_str());
        } else {
            std::vector<Row> lossRows;
            for (const RunFigures& run : all.loss) {
                // The target is chosen by the run's name. The space before the number matters: " 3
                // %" is not found in "13 %", so such a row gets a dash. Renaming the runs would
                // silently drop the targets.
                lossRows.push_back({run.name + ": remote frames painted per second",
                                    Cell(run, [](const CallFigures& c) { return c.paintedFps; }, "%.1f", "n/a"),
                                    baresipLoss, run.name.find(" 3 %") != std::string::npos ? ">= 28" : "-"});
                lossRows.push_back({run.name + ": longest freeze (ms)",
                                    Cell(run, [](const CallFigures& c) { return c.longestFreezeMs; }, "%.0f", "n/a"),
                                    baresipLoss,
                                    run.name.find(" 3 %") != std::string::npos    ? "<= 200 ms"
                                    : run.name.find(" 10 %") != std::string::npos ? "<= 1000 ms"
                                                                                  : "-"});
                lossRows.push_back({run.name + ": frozen time per minute (ms)",
                                    Cell(run, [](const CallFigures& c) { return c.frozenMsPerMinute; }, "%.0f", "n/a"),
                                    baresipLoss, "-"});
            }
            printTable(lossRows, kHeader);
            // With rows in the table a note can still say something about them, so it is printed
            // below; without rows it has already served as the reason for skipping.
            if (!all.lossNote.empty()) std::printf("  %s\n", all.lossNote.c_str());
        }

        std::printf("\nOn a link of limited bandwidth (a network namespace whose loopback both directions share, tc's tbf"
                    " with a 16 kB bucket and 200 ms of queue), %d calls each held %d ms (the changing row %d ms: the limit"
                    " drops at %d s and is lifted at %d s); frames, freezes and audio from %d s after connecting, medians:\n\n",
                    options.limitCalls, options.limitHoldMs, kLimitChangingHoldMs, kLimitDropAtMs / 1000,
                    kLimitLiftAtMs / 1000, kLimitSettleMs / 1000);
        if (all.limits.empty()) {
            const std::string why = !all.limitNote.empty()                ? all.limitNote
                                    : options.limit == Options::Limit::Off ? "not asked for (--limit off)"
                                    : !options.korvane                    ? "Korvane not run"
                                                                          : "no limited row ran";
            std::printf("  skipped: %s\n", why.c_str());
        } else {
            std::vector<Row> limitRows;
            const std::string none = "-";
            for (const RunFigures& run : all.limits) {
                // The limit is read from the start of the name, and the space after it keeps a
                // name starting with "6000 " from counting as 600.
                const bool at600 = run.name.rfind("600 ", 0) == 0, at300 = run.name.rfind("300 ", 0) == 0;
                const bool changing = run.name.find(" mid-call") != std::string::npos;
                limitRows.push_back({run.name + ": remote frames painted per second",
                                     Cell(run, [](const CallFigures& c) { return c.paintedFps; }, "%.1f", "n/a"), none,
                                     at600 ? ">= 15" : at300 ? ">= 5" : "-"});
                limitRows.push_back({run.name + ": longest freeze (ms)",
                                     Cell(run, [](const CallFigures& c) { return c.longestFreezeMs; }, "%.0f", "n/a"),
                                     none, at600 ? "<= 1000 ms" : "-"});
                limitRows.push_back({run.name + ": longest audio gap (ms)",
                                     Cell(run, [](const CallFigures& c) { return c.audioGapMs; }, "%.0f",
                                          "n/a (no audio seen)"),
                                     none, at600 || at300 ? "<= 200 ms" : "-"});
                limitRows.push_back({run.name + ": connected until the rate settled (ms)",
                                     Cell(run, [](const CallFigures& c) { return c.settleMs; }, "%.0f",
                                          "n/a (never settled)"),
                                     none, "-"});
                // The two rows that follow measure the drop and the lifting of the limit, so a run
                // with a constant limit has nothing to put in them.
                if (!changing) continue;
                limitRows.push_back({run.name + ": limit dropped until the picture moved again (ms)",
                                     Cell(run, [](const CallFigures& c) { return c.movingAgainMs; }, "%.0f", "n/a"),
                                     none, "<= 5000 ms"});
                limitRows.push_back({run.name + ": limit lifted until the video was back at its rate (ms)",
                                     Cell(run, [](const CallFigures& c) { return c.backAtCeilingMs; }, "%.0f",
                                          "n/a (not back)"),
                                     none, "<= 15000 ms"});
            }
            printTable(limitRows, kHeader);
        }
    }

    std::printf("\nNotes:\n");
    std::printf("- capture to display: the peer's test pattern stamps each frame with its capture time\n"
                "  (CLOCK_MONOTONIC, ms); the caller reads it back from each frame its window paints.\n"
                "- steady and fixed CPU: a straight line through the medians of the calls held %d ms and %d ms\n"
                "  (each %d calls, alternating); both ends. The floor runs the same test source, codecs and\n"
                "  encoder settings as both ends' bare GStreamer pipelines, encoding and decoding, in real time,\n"
                "  once a round (the median of the rounds). The floor with RTP sends each end's media to the\n"
                "  other through rtpbin over loopback, with a call's jitter-buffer latencies and RTCP, but no\n"
                "  retransmission, windows or anything of Korvane's on the way.\n"
                "- baresip paints nothing (its fake display); Korvane paints two windows, offscreen; the hidden\n"
                "  row shows what that costs. Korvane's media are SDES-SRTP encrypted, as by default\n"
                "  (media_encryption = best-effort); baresip's are in the clear.\n"
                "- baresip's video encoder runs at libvpx's fastest real-time speed (16); Korvane's at 8 unless\n"
                "  video_encoding = fast, as in the like-for-like row. On a still picture both give the same\n"
                "  picture.\n"
                "- resident after a call: VmRSS, and of it RssAnon (what the process allocated). The rest is\n"
                "  mostly file pages, shared libraries' code, which grows as calls touch more of it and which\n"
                "  the kernel can drop when memory is short.\n",
                options.holdMs, options.longHoldMs, perRound * options.rounds);
    // A still pattern should carry no capture stamps, so one stamped call is enough to show that
    // the row's pictures were moving after all, and that its label misleads.
    for (const RunFigures* still : {&all.stillFast, &all.still})
        if (still->ran && std::any_of(still->calls.begin(), still->calls.end(),
                                      [](const CallFigures& c) { return c.stamped; }))
            std::printf("- a still row's pictures carried capture stamps: the line did not honour test_pattern = still,\n"
                        "  so that row is the moving pattern.\n");
    for (const FloorFigures* f : {&all.floorMoving, &all.floorStill, &all.rtpFloorMoving, &all.rtpFloorStill})
        if (!f->note.empty()) std::printf("- floor: %s\n", f->note.c_str());
    // Pointers avoid copying the runs; they refer to `all`, which outlives this function's use of
    // them. Their order is the order in which the notes are printed.
    std::vector<const RunFigures*> runs{&k, &all.stillFast, &all.still, &all.stillHidden, &b, &all.korvaneH264,
                                        &all.stillFastH264, &all.baresipH264};
    for (const RunFigures& run : all.loss) runs.push_back(&run);
    for (const RunFigures& run : all.limits) runs.push_back(&run);
    for (const RunFigures* run : runs) {
        // A set for each run, so a note repeated by several rounds is printed once under that run,
        // while the same note from another run appears again under its own name. The set is asked
        // just whether a text is new, so notes keep their order.
        std::set<std::string> seen;
        for (const std::string& text : run->notes)
            if (seen.insert(text).second) std::printf("- %s: %s\n", run->name.c_str(), text.c_str());
    }
    // Standard output is buffered in blocks when it goes to a file or pipe; flushing puts the
    // whole report out before the function returns.
    std::fflush(stdout);
}

}  // namespace korvane::bench
