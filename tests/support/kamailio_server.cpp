/*
 * Runs a Kamailio proxy on loopback for tests. The constructor writes a generated configuration
 * into a private temporary folder, Start launches the program on it and polls until its sockets
 * answer, and Stop ends it and waits for the port to fall silent. Log queries read the child's
 * transcript, which begins anew with each Start, while Contacts asks the running server through a
 * control socket in the same folder. Folder and port are chosen once, so a restart serves the same
 * address with the same configuration. An empty m_dir marks a failed setup, and a null m_process a
 * server that is not running.
 */
#include "kamailio_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "loopback_ports.h"
#include "unique_fd.h"

namespace korvane::test_support {

namespace {

using namespace std::chrono_literals;

// A completed connect is the proof, as a bound TCP socket refuses connections until it listens.
// The probe's own connection closes on return.
bool TcpListening(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    return fd && connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// The routing script. Aliases: only the domain and 127.0.0.1:5060 count as this proxy;
// a portless 127.0.0.1 would make every client contact on loopback "myself" and turn
// in-dialog requests back here.
std::string Config(const std::string& domain, const std::vector<KamailioUser>& users, int port,
                   const std::string& dir, bool challengeBye) {
    // Each user becomes one case of the switch in route[USERS], such as case "alice": $var(pw) =
    // "pw1"; break; with both values pasted in unescaped. A name without a case leaves $var(pw)
    // empty, which the routes take as "no such user".
    std::string table;
    for (const KamailioUser& u : users)
        table += "\t\tcase \"" + u.name + "\": $var(pw) = \"" + u.password + "\"; break;\n";
    std::ostringstream c;
    // In the script, route[USERS] turns $var(u) into $var(pw), so each route sets $var(u) before
    // calling it. Requests with a To tag leave for WITHINDLG before AUTH, which is why
    // challengeBye has to add its check there. A TCP connection's lifetime, 3605 seconds, is a
    // little above the longest registration, 3600.
    c << "#!KAMAILIO\n"
      << "debug=1\nlog_stderror=yes\nchildren=2\ntcp_children=2\ndisable_sctp=yes\nauto_aliases=no\n"
      << "dns=no\nrev_dns=no\ndns_try_ipv6=no\ndns_try_naptr=no\nuse_dns_failover=no\n"
      << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
      << "alias=\"" << domain << "\"\nalias=127.0.0.1:5060\n"
      << "tcp_connection_lifetime=3605\n"
      << R"cfg(
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "sanity.so"
loadmodule "ctl.so"
loadmodule "nathelper.so"
loadmodule "auth.so"
)cfg" << "modparam(\"ctl\", \"binrpc\", \"unix:" << dir << "/ctl\")\n"
      << R"cfg(modparam("tm", "fr_timer", 30000)
modparam("tm", "fr_inv_timer", 60000)
modparam("rr", "append_fromtag", 1)
modparam("usrloc", "db_mode", 0)
modparam("usrloc", "timer_interval", 5)
modparam("registrar", "default_expires", 300)
modparam("registrar", "min_expires", 10)
modparam("registrar", "max_expires", 3600)
modparam("registrar", "received_avp", "$avp(RECEIVED)")
modparam("nathelper", "received_avp", "$avp(RECEIVED)")
# short-lived nonces, so that a refresh meets a stale one
modparam("auth", "nonce_expire", 8)

request_route {
	xlog("L_NOTICE", "REQ $rm $ru from=$fu src=$pr:$si:$sp\n");
	if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
	if (!sanity_check()) exit;
	if (is_method("OPTIONS") && uri==myself && $rU==$null) { sl_send_reply("200", "Keepalive"); exit; }
	if (is_method("CANCEL")) { if (t_check_trans()) route(RELAY); exit; }
	if ((proto==TCP) && is_method("INVITE|UPDATE") && is_present_hf("Contact")) add_contact_alias();
	if (has_totag()) { route(WITHINDLG); exit; }
	if (!is_method("ACK")) {
		if (t_precheck_trans()) { t_check_trans(); exit; }
		t_check_trans();
	}
	if (is_method("ACK")) exit;
	route(AUTH);
	remove_hf("Route");
	if (is_method("INVITE|SUBSCRIBE|REFER")) record_route();
	if (is_method("REGISTER")) route(REGISTRAR);
	if (uri!=myself) { sl_send_reply("403", "Not relaying"); exit; }
	if ($rU==$null) { sl_send_reply("484", "Address Incomplete"); exit; }
	route(LOCATION);
}

route[USERS] {
	$var(pw) = "";
	switch ($var(u)) {
)cfg" << table << R"cfg(	}
}

route[AUTH] {
	if (is_method("REGISTER") || from_uri==myself || uri==myself) {
		$var(u) = $au;
		if ($var(u) == $null) $var(u) = "";
		route(USERS);
		if ($var(pw) == "") { auth_challenge("@DOMAIN@", "1"); exit; }
		pv_auth_check("@DOMAIN@", "$var(pw)", "0", "1");
		$var(rc) = $rc;
		if ($var(rc) == -8) { sl_send_reply("403", "Auth user mismatch"); exit; }
		if ($var(rc) == -4 || $var(rc) == -6) { xlog("L_NOTICE", "AUTH stale $rm user=$au\n"); auth_challenge("@DOMAIN@", "17"); exit; }
		if ($var(rc) < 0) { xlog("L_NOTICE", "AUTH refused $rm user=$au\n"); auth_challenge("@DOMAIN@", "1"); exit; }
		xlog("L_NOTICE", "AUTH ok $rm user=$au\n");
		if (!is_method("REGISTER")) consume_credentials();
	}
}

route[REGISTRAR] {
	$var(u) = $tU;
	route(USERS);
	if ($var(pw) == "") { sl_send_reply("404", "Not Found"); exit; }
	if (proto==TCP) fix_nated_register();
	if (!save("location")) sl_reply_error();
	xlog("L_NOTICE", "REGISTERED $tU contact=$ct expires=$hdr(Expires)\n");
	exit;
}

route[LOCATION] {
	$var(u) = $rU;
	route(USERS);
	if ($var(pw) == "") { sl_send_reply("404", "Not Found"); exit; }
	if (!lookup("location")) { t_newtran(); t_reply("480", "Temporarily Unavailable"); exit; }
	route(RELAY);
}

route[WITHINDLG] {
	if (loose_route()) {
		if ($du == "") handle_ruri_alias();
)cfg" << (challengeBye ? "\t\tif (is_method(\"BYE\")) route(AUTH);\n" : "") << R"cfg(		xlog("L_NOTICE", "INDLG $rm routed to $ru\n");
		route(RELAY);
	}
	if (is_method("ACK")) { if (t_check_trans()) route(RELAY); exit; }
	sl_send_reply("404", "Not here");
	exit;
}

route[RELAY] {
	t_on_reply("REPLY");
	if (!t_relay()) sl_reply_error();
	exit;
}

onreply_route[REPLY] {
	if (proto==TCP && $rs=~"^[12]" && is_present_hf("Contact")) add_contact_alias();
}
)cfg";
    // The realm is the domain.
    std::string text = c.str();
    // Replaced after assembly because a raw string cannot take the value in place. The search
    // restarts at the front each time, so the domain must not contain the mark itself.
    const std::string mark = "@DOMAIN@";
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), domain);
    return text;
}

}  // namespace

// Failures are not thrown: they leave m_dir empty or m_port 0, and Start then returns false.
KamailioServer::KamailioServer(std::string domain, std::vector<KamailioUser> users, bool challengeBye)
    : m_domain(std::move(domain)), m_users(std::move(users)) {
    char tmpl[] = "/tmp/korvane-kamailio-XXXXXX";  // mkdtemp makes it 0700
    if (mkdtemp(tmpl) == nullptr) return;
    m_dir = tmpl;
    // Chosen before the configuration is built, since both listen lines carry it.
    m_port = FreePorts(1);
    const std::string cfg = m_dir + "/kamailio.cfg";
    UniqueFd fd(open(cfg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string text = Config(m_domain, m_users, m_port, m_dir, challengeBye);
    // A short write counts as a failure too, so a truncated configuration is never started.
    if (!fd || write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) m_dir.clear();
}

// The server has to end first, as it uses the folder and Stop finds leftover workers by its path.
// The error code keeps a failed removal from throwing out of the destructor.
KamailioServer::~KamailioServer() {
    Stop();
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
}

bool KamailioServer::Start() {
    if (m_dir.empty() || m_port == 0) return false;
    // Makes Start a restart when a server is running: the port is given up and the earlier log
    // goes with its process.
    Stop();
    // -DD -E: in the foreground, logging to standard error, its workers forked as usual
    // (without them only the first socket is served).
    m_process = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"kamailio", "-f", m_dir + "/kamailio.cfg", "-P", m_dir + "/kamailio.pid", "-DD", "-E", "-m", "64",
                 "-M", "8"},
        .env = {},
        .out = Route::Read,
        .err = Route::Merge,
        .keepRead = std::nullopt});
    // Running() only tests the pointer, so a child that never started must not stay in it.
    if (!m_process->Started()) {
        m_process.reset();
        return false;
    }
    for (int i = 0; i < 100; ++i) {
        // UDP bound, TCP accepting and the control socket present are three separate conditions.
        // Contacts needs the last, and Stop removes that file so that one from an earlier run does
        // not count here.
        if (WaitBound(m_port, 100ms) && TcpListening(m_port) && std::filesystem::exists(m_dir + "/ctl")) return true;
        if (m_process->Wait(1ms)) break;  // it exited
    }
    // Printed before Stop, which discards the process and its log with it.
    for (const std::string& line : m_process->LastLines(20)) std::fprintf(stderr, "kamailio: %s\n", line.c_str());
    Stop();
    return false;
}

namespace {

// Kamailio's processes: every one started with this server's configuration, whose path
// (in a folder made for this server) no other process has. Found by command line rather
// than parent, as workers outlive a main process that was killed.
std::vector<pid_t> ProcessesOf(const std::string& config) {
    // An unreadable /proc gives an empty list rather than an exception, through the error code.
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only all-digit names are processes: "1234" goes on, "self" is skipped and so never
        // reaches std::stoi, which would throw on it.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        // The kernel separates the arguments with NUL bytes, so each is compared whole. A process
        // that has ended by now yields no arguments and is passed over.
        for (std::string arg; std::getline(cmdline, arg, '\0');)
            if (arg == config) {
                found.push_back(std::stoi(name));
                // One match is enough, and a process is listed once.
                break;
            }
    }
    return found;
}

}  // namespace

// Does nothing without a process, so Start and the destructor can call it at any time.
void KamailioServer::Stop() {
    if (!m_process) return;
    // It stops its workers on SIGTERM; any it left behind would keep the port and the
    // clients' connections, so they are ended too.
    m_process->Signal(SIGTERM);
    // Gives the main process up to five seconds to take its workers down in order before anything
    // is killed.
    m_process->Wait(5s);
    m_process.reset();
    for (pid_t worker : ProcessesOf(m_dir + "/kamailio.cfg")) kill(worker, SIGKILL);
    // At most 50 pauses of 100 ms, about five seconds, until connections are refused. Otherwise
    // the next Start could take an old listener for the new server.
    for (int i = 0; i < 50 && TcpListening(m_port); ++i) std::this_thread::sleep_for(100ms);
    std::error_code ignored;
    // A socket file left behind would satisfy the readiness check in Start too early.
    std::filesystem::remove(m_dir + "/ctl", ignored);
}

// Searches from the start of the log and takes nothing out of it, so the same text can be asked
// for again. Standard error is merged into Stream::Out, which is where the server's log lines
// arrive.
bool KamailioServer::Saw(const std::string& text, std::chrono::milliseconds timeout) {
    return m_process && m_process->Seen(Stream::Out, Containing(text), timeout).has_value();
}

// Counts lines, not occurrences: a line holding the text twice adds one. The transcript also has
// the command line and the end entry, so text should be specific to a log message.
int KamailioServer::Count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : Log())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// Polls every 20 ms and returns the last count, which may be below n after a timeout or above it
// if more lines came at once. With a zero timeout it counts once.
int KamailioServer::CountReaching(const std::string& text, int n, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int seen = Count(text);
    while (seen < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = Count(text);
    }
    return seen;
}

// Empty after Stop, so a log that is still needed has to be copied before it.
std::vector<std::string> KamailioServer::Log() const {
    return m_process ? m_process->Transcript() : std::vector<std::string>{};
}

// Runs kamcmd against the control socket and picks the addresses out of what it prints. A failed
// query and a user without bindings both give an empty list.
std::vector<std::string> KamailioServer::Contacts(const std::string& user) {
    ChildProcess kamcmd({.argv = {"kamcmd", "-s", "unix:" + m_dir + "/ctl", "ul.lookup", "location",
                                  user + "@" + m_domain},
                         .env = {},
                         .out = Route::Read,
                         .err = Route::Merge,
                         .keepRead = std::nullopt});
    kamcmd.Wait(5s);
    // Takes in what is still in the pipe, so that the transcript read below is complete.
    kamcmd.Finish();
    std::vector<std::string> found;
    const std::string mark = "Address: ";
    for (const std::string& line : kamcmd.Transcript())
        if (size_t at = line.find(mark); at != std::string::npos) found.push_back(line.substr(at + mark.size()));
    return found;
}

// Also false when the query itself fails, since Contacts is empty then too.
bool KamailioServer::HasBinding(const std::string& user) { return !Contacts(user).empty(); }

}  // namespace korvane::test_support
