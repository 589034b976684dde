/*
 * Checks clients' Kerberos tokens against the service's keytab, through MIT's krb5 library and
 * GSSAPI. Load has to succeed first: it checks the keytab's owner and mode, lists the principals
 * of two components, collects their realms and then takes the acceptor credentials, stopping with
 * a reason at the first step that fails. Each exchange then passes its client's tokens one by one
 * to Accept, which borrows the credential handle and keeps its GSSAPI context between calls.
 * SplitPrincipal takes a principal's text apart into user and realm.
 */
#include "KerberosAcceptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace memotak {

namespace {

std::string Octal(mode_t mode)
{
    // The mask drops the file type, so a regular file's 0100640 shows as "0640": four digits and
    // the end mark fit the eight bytes.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// GSSAPI's words for a status, major and minor, on one line.
std::string GssReason(OM_uint32 major, OM_uint32 minor)
{
    std::string text;
    const auto append = [&text](OM_uint32 code, int type) {
        OM_uint32 context = 0;
        // One code can have several messages: GSSAPI sets `context` to non-zero while more are
        // left, and each call goes on from it.
        do {
            OM_uint32 ignored = 0;
            gss_buffer_desc message{};
            if (GSS_ERROR(gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &message))) break;
            if (!text.empty()) text += "; ";
            text.append(static_cast<const char*>(message.value), message.length);
            gss_release_buffer(&ignored, &message);
        } while (context != 0);
    };
    append(major, GSS_C_GSS_CODE);
    if (minor != 0) append(minor, GSS_C_MECH_CODE);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Checks the file as the TLS key is checked: the service's keys must not
// be readable by anyone else on the machine.
bool CheckKeytabFile(const std::string& path, std::string& error)
{
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link. Owner and mode
    // are then read from the open descriptor, so they are those of the file that was opened.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = "Kerberos keytab " + path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    const bool ok = fstat(fd, &status) == 0;
    close(fd);
    if (!ok) {
        error = "Kerberos keytab " + path + " cannot be read: " + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        error = "Kerberos keytab " + path + " is not a file";
    } else if ((status.st_mode & 077) != 0) {
        // Any right for group or others refuses the file: 0640 & 077 leaves 040, while 0600 and
        // 0400 leave nothing. The owner, tested next, may be this process's effective user or
        // root.
        error = "Kerberos keytab " + path + " is open to others than its owner (mode " + Octal(status.st_mode) +
                "); chmod 600 it";
    } else if (status.st_uid != geteuid() && status.st_uid != 0) {
        error = "Kerberos keytab " + path + " belongs to user id " + std::to_string(status.st_uid) +
                ", not to the service's user";
    } else {
        return true;
    }
    return false;
}

// The service principals of the keytab, each once.
bool ReadPrincipals(const std::string& path, std::vector<std::string>& principals, std::string& error)
{
    krb5_context context = nullptr;
    if (const krb5_error_code code = krb5_init_context(&context); code != 0) {
        // MIT's message for a code takes no context.
        const char* message = krb5_get_error_message(nullptr, code);
        error = "cannot start Kerberos: " + std::string(message);
        krb5_free_error_message(nullptr, message);
        return false;
    }
    // Sets the reason and returns false, so that a failing step can write `ok = failed(...)` and
    // still run on through the releases below it.
    const auto failed = [&](krb5_error_code code, const std::string& what) {
        const char* message = krb5_get_error_message(context, code);
        error = "Kerberos keytab " + path + ": " + what + ": " + message;
        krb5_free_error_message(context, message);
        return false;
    };
    krb5_keytab keytab = nullptr;
    bool ok = true;
    if (const krb5_error_code code = krb5_kt_resolve(context, ("FILE:" + path).c_str(), &keytab); code != 0) {
        ok = failed(code, "cannot open");
    } else {
        krb5_kt_cursor cursor{};
        if (const krb5_error_code started = krb5_kt_start_seq_get(context, keytab, &cursor); started != 0) {
            ok = failed(started, "cannot read");
        } else {
            krb5_keytab_entry entry{};
            krb5_error_code code = 0;
            // A keytab holds a few keys per principal; a file of millions is no keytab.
            for (std::size_t entries = 0; entries < 10000 && (code = krb5_kt_next_entry(context, keytab, &entry, &cursor)) == 0;
                 ++entries) {
                char* name = nullptr;
                // Only two components make a service here: "memotak/host@REALM" counts,
                // "alice@REALM" does not. The size is tested first, so a name is allocated only
                // where the block below frees it.
                if (krb5_princ_size(context, entry.principal) == 2 &&
                    krb5_unparse_name(context, entry.principal, &name) == 0) {
                    // A keytab has an entry for each key version and encryption type, so the same
                    // principal usually comes up several times.
                    if (std::find(principals.begin(), principals.end(), name) == principals.end()) {
                        principals.emplace_back(name);
                    }
                    krb5_free_unparsed_name(context, name);
                }
                krb5_free_keytab_entry_contents(context, &entry);
            }
            krb5_kt_end_seq_get(context, keytab, &cursor);
            // KRB5_KT_END is the normal end. Stopping at the bound of 10000 entries leaves `code`
            // at 0, which is no failure either: the principals read until then stand.
            if (code != 0 && code != KRB5_KT_END) ok = failed(code, "cannot read");
        }
        krb5_kt_close(context, keytab);
    }
    krb5_free_context(context);
    if (ok && principals.empty()) {
        error = "Kerberos keytab " + path + " holds no key of a service (memotak/HOST@REALM)";
        ok = false;
    }
    return ok;
}

}  // namespace

std::optional<PrincipalName> SplitPrincipal(std::string_view principal, std::string& why)
{
    // MIT shows a '/', '@' or odd byte inside a component escaped by '\':
    // no user name of an office needs one, so none is taken apart.
    if (principal.find('\\') != std::string_view::npos) {
        why = "an escaped character in the principal";
        return std::nullopt;
    }
    const std::size_t at = principal.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == principal.size()) {
        why = "no realm or no name in the principal";
        return std::nullopt;
    }
    const std::string_view user = principal.substr(0, at);
    if (user.find('/') != std::string_view::npos || user.find('@') != std::string_view::npos) {
        why = "a principal of more than one component";
        return std::nullopt;
    }
    return PrincipalName{std::string(user), std::string(principal.substr(at + 1))};
}

KerberosCredentials::KerberosCredentials() = default;

// Exchanges only borrow the handle, so the credentials must outlive every Accept that is given
// them.
KerberosCredentials::~KerberosCredentials()
{
    if (credential_ != nullptr) {
        OM_uint32 minor = 0;
        gss_cred_id_t credential = static_cast<gss_cred_id_t>(credential_);
        gss_release_cred(&minor, &credential);
    }
}

bool KerberosCredentials::Load(const std::string& keytab, std::string& error)
{
    if (keytab.empty()) {
        error = "Kerberos sign-on needs a keytab (--keytab)";
        return false;
    }
    if (!CheckKeytabFile(keytab, error) || !ReadPrincipals(keytab, principals_, error)) return false;
    for (const std::string& principal : principals_) {
        const std::string realm = principal.substr(principal.rfind('@') + 1);
        // Two services of one realm, "memotak/a@R" and "memotak/b@R", add "R" once.
        if (std::find(realms_.begin(), realms_.end(), realm) == realms_.end()) realms_.push_back(realm);
    }
    // `element` and `store` only point at the path and at each other, so all three must live until
    // the call returns. With GSS_C_NO_NAME the credentials are not tied to one principal: a ticket
    // for any service in the keytab can be accepted.
    gss_key_value_element_desc element{"keytab", keytab.c_str()};
    gss_key_value_set_desc store{1, &element};
    OM_uint32 minor = 0;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    const OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                  GSS_C_ACCEPT, &store, &credential, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        error = "Kerberos keytab " + keytab + " gives no acceptor credentials: " + GssReason(major, minor);
        return false;
    }
    credential_ = credential;
    return true;
}

// An exchange given up halfway still holds a context, so it is freed here whatever the last status
// was.
KerberosExchange::~KerberosExchange()
{
    if (context_ != nullptr) {
        OM_uint32 minor = 0;
        gss_ctx_id_t context = static_cast<gss_ctx_id_t>(context_);
        gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
}

// Takes one token from the client and returns what to do next: on More, send the step's token and
// call again with the client's answer. The first call passes a null context, which has GSSAPI
// begin a new one. The credentials must be loaded, since a null handle means the library's default
// credentials instead of this keytab's.
KerberosExchange::Step KerberosExchange::Accept(const KerberosCredentials& credentials,
                                                std::span<const std::uint8_t> token)
{
    Step step;
    OM_uint32 minor = 0;
    gss_ctx_id_t context = static_cast<gss_ctx_id_t>(context_);
    gss_buffer_desc input{token.size(), const_cast<std::uint8_t*>(token.data())};
    gss_name_t source = GSS_C_NO_NAME;
    gss_OID mechanism = GSS_C_NO_OID;
    gss_buffer_desc output{};
    const OM_uint32 major =
        gss_accept_sec_context(&minor, &context, static_cast<gss_cred_id_t>(credentials.handle()), &input,
                               GSS_C_NO_CHANNEL_BINDINGS, &source, &mechanism, &output, nullptr, nullptr, nullptr);
    // Stored before the result is looked at: the call may have made the context or, on failure,
    // deleted it, and the destructor must see what is left.
    context_ = context;
    // The output buffer is the library's, so its bytes are copied before the release. This is done
    // for any result, as an error can come with a token too.
    if (output.length != 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(output.value);
        step.token.assign(bytes, bytes + output.length);
    }
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
    if (GSS_ERROR(major)) {
        step.failure = GssReason(major, minor);
    } else if (major & GSS_S_CONTINUE_NEEDED) {
        // This is a flag beside the error bits, not an error. The mechanism and the client's name
        // are looked at only once the exchange is complete.
        step.status = Status::More;
    } else if (mechanism == GSS_C_NO_OID || !gss_oid_equal(mechanism, gss_mech_krb5)) {
        // Another mechanism of the library (NTLM through SPNEGO) proves no
        // Kerberos principal.
        step.failure = "a mechanism other than Kerberos";
    } else {
        gss_buffer_desc name{};
        const OM_uint32 shown = gss_display_name(&minor, source, &name, nullptr);
        // Without a readable name the step stays Failed, its starting status, although the context
        // was accepted.
        if (GSS_ERROR(shown)) {
            step.failure = GssReason(shown, minor);
        } else {
            step.status = Status::Done;
            step.principal.assign(static_cast<const char*>(name.value), name.length);
        }
        gss_release_buffer(&ignored, &name);
    }
    if (source != GSS_C_NO_NAME) gss_release_name(&ignored, &source);
    return step;
}

}  // namespace memotak
