#include "Kv.Ssh.Session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kv.FileSystem.h"
#include "Kv.KnownHosts.h"
#include "Kv.Libssh2.h"
#include "Kv.Log.h"
#include "Kv.Platform.Errors.h"
#include "Kv.Ssh.Config.h"
#include "Kv.Ssh.Jump.h"
#include "Kv.Ssh.UserKnownHosts.h"
#include "Kv.Text.h"
#include "Kv.Ticker.h"

namespace kv {

namespace {

// The program's own heap, so that the keyboard-interactive answer can hand libssh2 buffers it
// later frees.
void* HeapAlloc(size_t ACount, void**) {
    return std::malloc(ACount);
}
void HeapFree(void* APtr, void**) {
    std::free(APtr);
}
void* HeapRealloc(void* APtr, size_t ACount, void**) {
    return std::realloc(APtr, ACount);
}

// Every prompt of every exchange gets the same secret.
void KbdAnswer(const char*, int, const char*, int, int ACount,
               const LIBSSH2_USERAUTH_KBDINT_PROMPT*, LIBSSH2_USERAUTH_KBDINT_RESPONSE* AResponses,
               void** AAbstract) {
    auto* session = static_cast<TKvSshSession*>(*AAbstract);
    const std::string& secret = session->KbdSecret();
    for (int i = 0; i < ACount; ++i) {
        auto* text = static_cast<char*>(std::malloc(secret.size() + 1));
        if (!text) {
            AResponses[i].text = nullptr;
            AResponses[i].length = 0;
            continue;
        }
        std::memcpy(text, secret.data(), secret.size());
        text[secret.size()] = 0;
        AResponses[i].text = text;
        AResponses[i].length = static_cast<unsigned int>(secret.size());
    }
}

[[noreturn]] void Fail(const std::string& AText) {
    throw EKvFsError(AText);
}

std::string BaseName(const std::string& APath) {
    size_t slash = APath.find_last_of('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

bool SetBlocking(int ASock, bool ABlocking) {
    int flags = ::fcntl(ASock, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = ABlocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return ::fcntl(ASock, F_SETFL, flags) == 0;
}

// One address: true with the socket connected, false (socket closed) otherwise.
bool TryAddress(const addrinfo& AAddr, const IKvCancelToken& AToken, int ALimitMs, int& ASock) {
    int sock = ::socket(AAddr.ai_family, AAddr.ai_socktype | SOCK_CLOEXEC, AAddr.ai_protocol);
    if (sock < 0)
        return false;
    auto give_up = [&] {
        ::close(sock);
        return false;
    };
    if (!SetBlocking(sock, false))
        return give_up();
    if (::connect(sock, AAddr.ai_addr, AAddr.ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return give_up();
        int elapsed = 0;
        for (;;) {
            if (AToken.IsCancelled()) {
                ::close(sock);
                throw EKvCancelled();
            }
            pollfd pfd{sock, POLLOUT, 0};
            int ready = ::poll(&pfd, 1, 100);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return give_up();
            }
            if (ready == 0) {
                elapsed += 100;
                if (elapsed >= ALimitMs)
                    return give_up();
                continue;
            }
            int error = 0;
            socklen_t length = sizeof(error);
            if ((pfd.revents & (POLLERR | POLLHUP)) ||
                ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                return give_up();
            break;
        }
    }
    SetBlocking(sock, true);
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ASock = sock;
    return true;
}

// The process-wide closer: teardowns run one after another so that a slow disconnect never
// holds up the user interface or a worker. Kept until the program ends.
std::mutex GCloserLock;
TKvWorker* GCloser = nullptr;

TKvWorker& Closer() {
    std::lock_guard lock(GCloserLock);
    if (!GCloser) {
        GCloser = new TKvWorker();
        RegisterExitWait([](int AWaitMs) { return WaitForSshCloser(AWaitMs); });
    }
    return *GCloser;
}

// The process-wide keepalive sender: once a second it offers each idle session to libssh2,
// which sends a keepalive when the session's interval has passed without traffic. A session
// busy on another thread is passed over (its own traffic keeps it alive). Kept until the
// program ends, like the closer.
class TKeepalives {
public:
    void Add(TKvSshSession* ASession) {
        {
            std::lock_guard lock(FLock);
            FSessions.push_back(ASession);
        }
        FTicker.Start();
    }
    // Once it returns, the sender no longer touches the session.
    void Remove(TKvSshSession* ASession) {
        std::lock_guard lock(FLock);
        std::erase(FSessions, ASession);
    }

private:
    // Under the list's lock, so that Remove waits for a keepalive on its session to end.
    void Tick() {
        std::lock_guard lock(FLock);
        for (TKvSshSession* session : FSessions) {
            std::unique_lock busy(session->Mutex(), std::try_to_lock);
            if (!busy || session->Broken())
                continue;
            int next = 0;
            if (Ssh2().libssh2_keepalive_send(session->Session(), &next) != 0)
                session->LastError(); // notes a connection that died while idle
        }
    }

    std::mutex FLock;
    std::vector<TKvSshSession*> FSessions;
    TKvTicker FTicker{[this] { Tick(); }};
};

TKeepalives& Keepalives() {
    static TKeepalives* keepalives = new TKeepalives();
    return *keepalives;
}

bool ReadWholeFile(const std::string& APath, std::string& AText) {
    int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    AText.clear();
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        AText.append(buffer, static_cast<size_t>(n));
        if (AText.size() > (1u << 20))
            break;
    }
    ::close(fd);
    return true;
}

uint32_t BigEndian32(const unsigned char* AData) {
    return (uint32_t(AData[0]) << 24) | (uint32_t(AData[1]) << 16) | (uint32_t(AData[2]) << 8) |
           AData[3];
}

// The SSH key types that Kolvan's store or the user's known_hosts holds for the host.
std::vector<std::string> KnownSshKeyTypes(const std::string& AHost, int APort) {
    std::vector<std::string> types;
    for (auto& type : KnownHostKeyTypes(KnownHostsFile(), AHost, APort))
        if (!SameTextAscii(type, KTlsCertificateKeyType))
            types.push_back(std::move(type));
    std::string text, problem;
    bool missing = false;
    // An unreadable file is logged by the host key check that follows.
    if (ReadSshTextFile(UserKnownHostsFile(), KUserKnownHostsMaxBytes, text, problem, missing))
        for (auto& type : UserKnownHostKeyTypes(text, AHost, APort))
            types.push_back(std::move(type));
    return types;
}

// A host known by one key type is refused when it shows another, so an honest server must be
// asked for the known one first; the other types follow in libssh2's order, so that a server
// that dropped the known key is refused as changed rather than failing the handshake. Unknown
// hosts keep libssh2's own order.
void PreferKnownHostKeys(LIBSSH2_SESSION* ASession, const std::vector<std::string>& AKnown) {
    if (AKnown.empty())
        return;
    const auto& api = Ssh2();
    const char** methods = nullptr;
    int count = api.libssh2_session_supported_algs(ASession, LIBSSH2_METHOD_HOSTKEY, &methods);
    if (count <= 0 || !methods)
        return;
    std::string known, others;
    for (int i = 0; i < count; ++i) {
        const std::string name = methods[i];
        bool is_known = std::any_of(AKnown.begin(), AKnown.end(), [&](const std::string& AType) {
            return SameTextAscii(AType, name);
        });
        std::string& list = is_known ? known : others;
        list += (list.empty() ? "" : ",") + name;
    }
    api.libssh2_free(ASession, methods);
    if (known.empty())
        return;
    const std::string order = others.empty() ? known : known + "," + others;
    if (api.libssh2_session_method_pref(ASession, LIBSSH2_METHOD_HOSTKEY, order.c_str()) != 0)
        Log("ssh: the host key types " + known + " could not be preferred");
}

} // namespace

int ConnectSocket(const std::string& AHost, int APort, const IKvCancelToken& AToken, int ALimitMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &list);
    if (rc != 0)
        Fail("Cannot find the host \"" + AHost + "\" (error " + std::to_string(rc) + ")");
    int sock = -1;
    try {
        for (addrinfo* addr = list; addr; addr = addr->ai_next)
            if (TryAddress(*addr, AToken, ALimitMs, sock))
                break;
    } catch (...) {
        ::freeaddrinfo(list);
        throw;
    }
    ::freeaddrinfo(list);
    if (sock < 0)
        Fail("Cannot connect to " + AHost + " port " + std::to_string(APort) +
             ". The server did not answer.");
    return sock;
}

void ReleaseConnection(LIBSSH2_SESSION* ASession, LIBSSH2_SFTP* ASftp, int ASocket) {
    if (!ASession && !ASftp && ASocket < 0)
        return;
    Closer().Post([ASession, ASftp, ASocket](const IKvCancelToken&) {
        if (ASession) {
            const auto& api = Ssh2();
            api.libssh2_session_set_timeout(ASession, 3000);
            // A shell leaves the session non-blocking; the teardown waits (within the limit).
            api.libssh2_session_set_blocking(ASession, 1);
            if (ASftp)
                api.libssh2_sftp_shutdown(ASftp);
            api.libssh2_session_disconnect_ex(ASession, SSH_DISCONNECT_BY_APPLICATION,
                                              "Kolvan closing", "");
            api.libssh2_session_free(ASession);
        }
        if (ASocket >= 0)
            ::close(ASocket);
    });
}

bool WaitForSshCloser(int AWaitMs) {
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    Closer().Post([state, done](const IKvCancelToken&) {
        std::lock_guard lock(state->first);
        *done = true;
        state->second.notify_all();
    });
    std::unique_lock lock(state->first);
    return state->second.wait_for(lock, std::chrono::milliseconds(AWaitMs), [&] { return *done; });
}

TKvKeyFileInfo ReadKeyFileInfo(const std::string& AKeyFile) {
    TKvKeyFileInfo info;
    std::string text, pub;
    if (ReadWholeFile(AKeyFile + ".pub", pub))
        info.Rsa = pub.compare(0, 8, "ssh-rsa ") == 0;
    if (!ReadWholeFile(AKeyFile, text))
        return info;
    if (text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string::npos)
        info.Rsa = true;
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos ||
        text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos)
        info.Encrypted = true;
    // OpenSSH's own format: the header names the cipher and the public key blob the key type.
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    size_t start = text.find(begin);
    size_t end = text.find("-----END OPENSSH PRIVATE KEY-----");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return info;
    std::string body;
    for (size_t i = start + begin.size(); i < end; ++i)
        if (static_cast<unsigned char>(text[i]) > ' ')
            body += text[i];
    // Only the start is needed: magic, cipher, kdf, kdf options, key count, public key.
    body.resize(std::min<size_t>(body.size(), 400) / 4 * 4);
    std::string raw(body.size(), '\0');
    int length = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                   reinterpret_cast<const unsigned char*>(body.data()),
                                   static_cast<int>(body.size()));
    if (length <= 0)
        return info;
    raw.resize(static_cast<size_t>(length));
    const std::string magic("openssh-key-v1\0", 15);
    if (raw.compare(0, magic.size(), magic) != 0)
        return info;
    size_t pos = magic.size();
    auto read_string = [&](std::string& AValue) -> bool {
        if (pos + 4 > raw.size())
            return false;
        uint32_t size = BigEndian32(reinterpret_cast<const unsigned char*>(raw.data()) + pos);
        if (size > raw.size() - pos - 4)
            return false;
        AValue = raw.substr(pos + 4, size);
        pos += 4 + size;
        return true;
    };
    std::string cipher, kdf, options, type;
    if (!read_string(cipher) || !read_string(kdf) || !read_string(options))
        return info;
    info.Encrypted = cipher != "none";
    pos += 4 + 4; // the key count, then the length of the public key blob
    if (read_string(type) && type == "ssh-rsa")
        info.Rsa = true;
    return info;
}

TKvSshSession::TKvSshSession() = default;

TKvSshSession::~TKvSshSession() {
    if (FKeepalive)
        Keepalives().Remove(this);
    ReleaseConnection(FSession, FSftp, FSock.load());
    // After the session's own teardown, which still talks through it.
    if (FTunnel)
        Closer().Post([tunnel = std::move(FTunnel)](const IKvCancelToken&) mutable { tunnel.reset(); });
    FSession = nullptr;
    FSftp = nullptr;
    FSock = -1;
}

void TKvSshSession::ShortenTimeoutIfBroken() {
    if (FBroken && FSession)
        Ssh2().libssh2_session_set_timeout(FSession, KSshBrokenTimeoutMs);
}

bool IsConnectionLostCode(int ACode) {
    // Not LIBSSH2_ERROR_SOCKET_NONE: libssh2 also uses it as a generic error.
    switch (ACode) {
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_BAD_SOCKET:
        return true;
    default:
        return false;
    }
}

void TKvSshSession::Abort() {
    FBroken = true;
    int sock = FSock.load();
    if (sock >= 0)
        ::shutdown(sock, SHUT_RDWR);
}

int TKvSshSession::LastErrorCode() {
    if (!FSession)
        return 0;
    return Ssh2().libssh2_session_last_error(FSession, nullptr, nullptr, 0);
}

std::string TKvSshSession::LastError() {
    if (!FSession)
        return "error 0";
    const auto& api = Ssh2();
    char* message = nullptr;
    int length = 0;
    int code = api.libssh2_session_last_error(FSession, &message, &length, 0);
    if (IsConnectionLostCode(code))
        FBroken = true;
    if (code == KSsh2SftpError && FSftp)
        return SftpErrorText(static_cast<uint32_t>(api.libssh2_sftp_last_error(FSftp)));
    if (code == KSsh2Timeout)
        return "the server did not answer in time";
    if (code == KSsh2Closed)
        return "the connection was closed";
    if (message && length > 0)
        return std::string(message, static_cast<size_t>(length));
    return "error " + std::to_string(code);
}

void TKvSshSession::Connect(const TKvConnector& AConn, const IKvConnectUiPtr& AUi,
                            const IKvCancelToken& AToken) {
    ConnectVia(AConn, nullptr, AUi, AToken);
}

int TKvSshSession::OpenTunnel(const std::string& AJumps, const IKvConnectUiPtr& AUi,
                              const IKvCancelToken& AToken) {
    // A configuration whose jump host is behind itself would never end.
    thread_local int depth = 0;
    if (depth >= KSshMaxJumps)
        Fail("More than " + std::to_string(KSshMaxJumps) + " jump hosts lead to " +
             ConnectorTitle(FTarget) + ": the SSH configuration goes round in a circle");
    std::vector<TKvJumpHop> hops;
    std::string problem;
    if (!ParseProxyJump(AJumps, hops, problem))
        Fail(problem);
    // The last hop leads to the target; the ones before it lead to the last hop.
    const TKvJumpHop last = hops.back();
    hops.pop_back();
    std::string before;
    for (const auto& hop : hops)
        before += (before.empty() ? "" : ",") + (hop.User.empty() ? "" : hop.User + "@") + hop.Host +
                  (hop.Port ? ":" + std::to_string(hop.Port) : "");
    auto jump = std::make_unique<TKvSshSession>();
    jump->SetConnectLimit(FConnectLimitMs);
    ++depth;
    try {
        jump->ConnectVia(JumpConnector(last), hops.empty() ? nullptr : &before, AUi, AToken);
    } catch (...) {
        --depth;
        throw;
    }
    --depth;
    FTunnel = std::make_shared<TKvSshTunnel>(std::move(jump), last.Host, FTarget.Host, FTarget.Port);
    return FTunnel->TakeSocket();
}

void TKvSshSession::ConnectVia(const TKvConnector& AConn, const std::string* AJumps,
                               const IKvConnectUiPtr& AUi, const IKvCancelToken& AToken) {
    std::string message;
    if (!LoadLibssh2(message))
        Fail(message);
    const auto& api = Ssh2();
    // The user's ~/.ssh/config fills in what the connection leaves open.
    TKvSshTarget target = ApplySshConfig(AConn, TKvSshConfig::LoadUser());
    FTarget = target.Conn;
    if (!AJumps && target.Config.Proxy == "ProxyCommand")
        Fail(ConnectorTitle(AConn) + " is reached through a proxy command (ProxyCommand in " +
             target.Config.ProxyFile + " line " + std::to_string(target.Config.ProxyLine) +
             "), which Kolvan does not run. Use ProxyJump for a jump host, or connect to a host "
             "that can be reached directly.");
    const std::string jumps = AJumps ? *AJumps : target.Config.ProxyJump;
    FSock = jumps.empty() ? ConnectSocket(FTarget.Host, FTarget.Port, AToken, FConnectLimitMs)
                          : OpenTunnel(jumps, AUi, AToken);
    CheckCancelled(AToken);
    FSession = api.libssh2_session_init_ex(HeapAlloc, HeapFree, HeapRealloc, this);
    if (!FSession)
        Fail("libssh2 could not start a session");
    api.libssh2_session_set_blocking(FSession, 1);
    api.libssh2_session_set_timeout(FSession, KSshSessionTimeoutMs);
    PreferKnownHostKeys(FSession, KnownSshKeyTypes(FTarget.Host, FTarget.Port));
    if (api.libssh2_session_handshake(FSession, FSock) != 0) {
        std::string text = "The SSH handshake failed: " + LastError();
        // libssh2 1.10 verifies RSA host keys only as ssh-rsa (SHA-1), which current servers no
        // longer offer: with an RSA-only server no host key algorithm is left in common.
        if (LastErrorCode() == LIBSSH2_ERROR_KEX_FAILURE)
            text += ". A server that offers only RSA host keys cannot be reached with this "
                    "libssh2: give it an "
                    "ed25519 or ECDSA host key";
        Fail(text);
    }
    if (const char* banner = api.libssh2_session_banner_get(FSession))
        FServerBanner = banner;
    CheckCancelled(AToken);
    CheckHostKey(FTarget, AUi, AToken);
    CheckCancelled(AToken);
    Login(FTarget, target.KeyFiles, AUi, AToken);
    // NAT boxes and firewalls drop connections that stay silent: keepalives at the interval the
    // user's SSH configuration gives, else every minute.
    const int interval =
        target.Config.AliveInterval >= 0 ? target.Config.AliveInterval : KSshKeepaliveSeconds;
    if (interval > 0 && api.libssh2_keepalive_config && api.libssh2_keepalive_send) {
        api.libssh2_keepalive_config(FSession, 1, static_cast<unsigned>(interval));
        FKeepalive = true;
        Keepalives().Add(this);
    }
}

void TKvSshSession::StartSftp() {
    std::lock_guard lock(FLock);
    if (FSftp)
        return;
    FSftp = Ssh2().libssh2_sftp_init(FSession);
    if (!FSftp)
        Fail("The server does not offer SFTP: " + LastError());
}

void TKvSshSession::CheckHostKey(const TKvConnector& AConn, const IKvConnectUiPtr& AUi,
                                 const IKvCancelToken& AToken) {
    const auto& api = Ssh2();
    size_t length = 0;
    int type = 0;
    const char* key = api.libssh2_session_hostkey(FSession, &length, &type);
    const char* digest = api.libssh2_hostkey_hash(FSession, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!key || length == 0 || !digest)
        Fail("The server did not give a usable host key");
    std::string type_name = HostKeyTypeName(type);
    std::string fingerprint = HostKeyFingerprint(reinterpret_cast<const unsigned char*>(digest));
    // The user's own OpenSSH known hosts: a key revoked there is refused whatever else trusts
    // it; a key found there is known without asking.
    const std::string user_file = UserKnownHostsFile();
    TKvUserKnownHost user_known;
    std::string text, problem;
    bool missing = false;
    if (ReadSshTextFile(user_file, KUserKnownHostsMaxBytes, text, problem, missing))
        user_known =
            CheckUserKnownHosts(text, AConn.Host, AConn.Port, type_name, std::string(key, length));
    else if (!missing)
        Log("ssh: " + problem + "; left out");
    const std::string user_place = user_file + ", line " + std::to_string(user_known.Line);
    if (user_known.State == ukRevoked)
        Fail("The key of " + AConn.Host + " is marked as revoked in " + user_place +
             ". The connection was refused.");
    const std::string file = KnownHostsFile();
    switch (CheckKnownHost(file, AConn.Host, AConn.Port, type_name, fingerprint)) {
    case khMatch:
        return;
    case khChanged: {
        std::string stored = StoredFingerprint(file, AConn.Host, AConn.Port, type_name);
        if (AUi)
            AUi->ReportChangedHostKey(AConn.Host, AConn.Port, type_name, fingerprint, stored, file,
                                      AToken);
        Fail("The key of " + AConn.Host +
             " has changed since you last trusted it. The connection was refused.");
    }
    case khUnknown:
        if (user_known.State == ukMatch)
            return;
        if (user_known.State == ukChanged) {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            EVP_Digest(user_known.StoredKey.data(), user_known.StoredKey.size(), digest, &size,
                       EVP_sha256(), nullptr);
            if (AUi)
                AUi->ReportChangedHostKey(AConn.Host, AConn.Port, type_name, fingerprint,
                                          HostKeyFingerprint(digest), user_place, AToken);
            Fail("The key of " + AConn.Host +
                 " has changed since you last trusted it. The connection was refused. The key "
                 "trusted before is in " +
                 user_place + ".");
        }
        // Known under another key type only: the one who chose the type may be a man in the
        // middle, so this is a changed key, not a new host.
        for (const auto& known_type : KnownHostKeyTypes(file, AConn.Host, AConn.Port)) {
            if (SameTextAscii(known_type, KTlsCertificateKeyType))
                continue;
            if (AUi)
                AUi->ReportChangedHostKey(
                    AConn.Host, AConn.Port, type_name, fingerprint,
                    StoredFingerprint(file, AConn.Host, AConn.Port, known_type), file, AToken);
            Fail("The key of " + AConn.Host +
                 " has changed since you last trusted it. The connection was refused.");
        }
        if (AUi && AUi->ConfirmNewHostKey(AConn.Host, AConn.Port, type_name, fingerprint, AToken)) {
            AddKnownHost(file, AConn.Host, AConn.Port, type_name, fingerprint);
            return;
        }
        Fail("The key of " + AConn.Host + " was not trusted");
    }
}

int TKvSshSession::TryPassword(const std::string& AUser, const std::string& AMethods,
                               const std::string& ASecret) {
    const auto& api = Ssh2();
    int result = KSsh2AuthFailed;
    if (AMethods.find("password") != std::string::npos)
        result = api.libssh2_userauth_password_ex(
            FSession, AUser.data(), static_cast<unsigned>(AUser.size()), ASecret.data(),
            static_cast<unsigned>(ASecret.size()), nullptr);
    if (result != 0 && AMethods.find("keyboard-interactive") != std::string::npos) {
        FKbdSecret = ASecret;
        result = api.libssh2_userauth_keyboard_interactive_ex(
            FSession, AUser.data(), static_cast<unsigned>(AUser.size()), KbdAnswer);
        FKbdSecret.assign(FKbdSecret.size(), '\0');
        FKbdSecret.clear();
    }
    return result;
}

int TKvSshSession::TryKeyFile(const std::string& AUser, const std::string& AKeyFile,
                              const std::string& ASecret) {
    std::string public_file = AKeyFile + ".pub";
    struct stat info {};
    // With the public half given, libssh2 1.10 reports a wrong passphrase as a refused key;
    // without it, it must open the private key first and says -16 as the login expects.
    bool has_public =
        ::stat(public_file.c_str(), &info) == 0 && !ReadKeyFileInfo(AKeyFile).Encrypted;
    return Ssh2().libssh2_userauth_publickey_fromfile_ex(
        FSession, AUser.data(), static_cast<unsigned>(AUser.size()),
        has_public ? public_file.c_str() : nullptr, AKeyFile.c_str(), ASecret.c_str());
}

bool TKvSshSession::TryAgent(const std::string& AUser) {
    const char* socket = std::getenv("SSH_AUTH_SOCK");
    if (!socket || !*socket)
        return false;
    const auto& api = Ssh2();
    LIBSSH2_AGENT* agent = api.libssh2_agent_init(FSession);
    if (!agent)
        return false;
    api.libssh2_agent_set_identity_path(agent, socket);
    bool accepted = false;
    int tried = 0;
    if (api.libssh2_agent_connect(agent) != 0 || api.libssh2_agent_list_identities(agent) != 0) {
        Log("ssh: the SSH agent could not be reached; logging in without it");
    } else {
        libssh2_agent_publickey* identity = nullptr;
        libssh2_agent_publickey* previous = nullptr;
        while (!accepted && api.libssh2_agent_get_identity(agent, &identity, previous) == 0) {
            ++tried;
            accepted = api.libssh2_agent_userauth(agent, AUser.c_str(), identity) == 0;
            previous = identity;
        }
    }
    api.libssh2_agent_disconnect(agent);
    api.libssh2_agent_free(agent);
    if (accepted)
        Log("ssh: " + AUser + "@" + FTarget.Host + " logged in with a key of the SSH agent");
    else if (tried > 0)
        Log("ssh: " + AUser + "@" + FTarget.Host + " took none of the SSH agent's " +
            std::to_string(tried) + " key(s)");
    return accepted;
}

bool TKvSshSession::TryConfigKeys(const std::string& AUser,
                                  const std::vector<std::string>& AKeyFiles,
                                  const IKvConnectUiPtr& AUi, const IKvCancelToken& AToken) {
    for (const auto& file : AKeyFiles) {
        std::string passphrase;
        // As ssh does: a key with a passphrase asks for it; an empty answer passes the key by.
        const bool encrypted = ReadKeyFileInfo(file).Encrypted;
        for (int attempt = 0; attempt < 3; ++attempt) {
            CheckCancelled(AToken);
            if (encrypted) {
                if (!AUi)
                    break;
                std::string prompt =
                    "Passphrase for the key " + BaseName(file) + " (empty: log in without it):";
                if (attempt > 0)
                    prompt = "The passphrase was not accepted. " + prompt;
                if (!AUi->AskSecret("Open the key of " + FTarget.Name, prompt, AToken, passphrase))
                    throw EKvCancelled();
                if (passphrase.empty())
                    break;
            }
            int result = TryKeyFile(AUser, file, passphrase);
            if (result == 0) {
                Log("ssh: " + AUser + "@" + FTarget.Host +
                    " logged in with a key named in ~/.ssh/config");
                return true;
            }
            if (!encrypted || result != KSsh2KeyFile)
                break; // refused: the next key, then the password
        }
    }
    return false;
}

void TKvSshSession::Login(const TKvConnector& AConn, const std::vector<std::string>& AConfigKeys,
                          const IKvConnectUiPtr& AUi, const IKvCancelToken& AToken) {
    const auto& api = Ssh2();
    const std::string& user = AConn.User;
    const char* list =
        api.libssh2_userauth_list(FSession, user.data(), static_cast<unsigned>(user.size()));
    if (api.libssh2_userauth_authenticated(FSession))
        return;
    // No list and not logged in by "none": the exchange itself failed.
    if (!list)
        Fail("Login failed: " + LastError());
    std::string methods = list;
    const std::string display = ConnectorTitle(AConn);
    const bool by_key = AConn.Auth == amKeyFile;
    if (by_key) {
        // A key file that cannot be read fails in libssh2 like a wrong passphrase: say what it is.
        int fd = ::open(AConn.KeyFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            Fail("The key file " + AConn.KeyFile + " cannot be read: " + ErrorText(errno));
        ::close(fd);
    }
    // The agent, then key files the SSH config names, before anything is asked.
    const bool by_public_key = methods.find("publickey") != std::string::npos;
    if (by_public_key && AConn.UseAgent && TryAgent(user))
        return;
    if (by_public_key && !by_key && TryConfigKeys(user, AConfigKeys, AUi, AToken))
        return;
    CheckCancelled(AToken);
    std::string secret = AConn.Secret;
    for (int attempt = 0;;) {
        CheckCancelled(AToken);
        if (!by_key && (secret.empty() || attempt > 0)) {
            std::string prompt = "Password for " + user + "@" + AConn.Host + ":";
            if (attempt > 0)
                prompt = "The password was not accepted. " + prompt;
            if (!AUi || !AUi->AskSecret("Log in to " + display, prompt, AToken, secret))
                throw EKvCancelled();
        }
        int result =
            by_key ? TryKeyFile(user, AConn.KeyFile, secret) : TryPassword(user, methods, secret);
        if (result == 0) {
            if (secret != AConn.Secret)
                FLearnedSecret = secret;
            return;
        }
        if (by_key && result == KSsh2KeyFile) {
            std::string prompt = "Passphrase for the key " + BaseName(AConn.KeyFile) + ":";
            if (attempt > 0)
                prompt = "The passphrase was not accepted. " + prompt;
            if (!AUi || !AUi->AskSecret("Open the key of " + display, prompt, AToken, secret))
                throw EKvCancelled();
        } else if (result != KSsh2AuthFailed && result != KSsh2KeyRefused) {
            Fail("Login failed: " + LastError());
        } else if (by_key) {
            std::string text =
                "The server did not accept the key. Check that the user name is right and that the "
                "matching public key is installed on the server.";
            if (IsRsaKeyFile(AConn.KeyFile))
                text += " This is an RSA key, which this libssh2 can only sign in the old way "
                        "(ssh-rsa) that "
                        "current servers refuse: use an ed25519 or ECDSA key.";
            Fail(text);
        } else {
            secret.clear();
        }
        if (++attempt >= 3)
            Fail("Login failed: the user name or password was not accepted.");
    }
}

} // namespace kv
