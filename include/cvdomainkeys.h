/* cvdomainkeys.h -- the module's C interface: entry points, the options record, verdict codes.
 *
 * Conventions of every function below:
 * - Messages are one NUL-terminated 8-bit text with CR LF line ends; the header block ends at the
 *   first empty line. A NUL inside a message ends it for the engines, so hosts must not pass one.
 * - Strings the module hands out (DKIM_Sign's field) and the strings of a DKIM_OPTIONS record are
 *   allocated with malloc and released with free by whoever holds them; on Windows, with the
 *   malloc and free of msvcrt.dll.
 * - Results are small integers: 1 success and 0 failure, or a verdict code (below). Nothing is
 *   logged; the only console output is one line of CV_Execute for a message file it cannot open.
 *   On Windows a "DNS Lookup Flags" value that is no REG_DWORD is ignored and told once to a
 *   debugger (OutputDebugStringA, which DebugView shows).
 * - Any function may be called from several threads at once, on different messages; two SIGN
 *   requests for one message file take turns.
 * - Two environment variables stand in for the Windows DNS client and registry on other
 *   platforms: CVDK_DNS (system resolver, listed name servers, or zone:PATH) and
 *   CVDK_REGISTRY_FILE (a .reg export holding "DNS Lookup Flags").
 * The manual cvdomainkeys(3) has the requests, replies and verdicts in full; the Windows package
 * holds it as cvdomainkeys.3.txt. */
#pragma once

#include <stdint.h>

/* The calling convention of the five functions. The 32-bit Windows module uses the C convention
 * (__cdecl), the compiler's default, unless it was built with the CVDK_STDCALL option for hosts
 * that call __stdcall; such a host defines CVDK_STDCALL before including this header. Either
 * way the exported names are plain (CV_Execute, never _CV_Execute@16), so a host that looks a
 * function up with GetProcAddress must know which build it loads: a call through the other
 * convention corrupts its stack. Other platforms have one convention and the macro is empty. */
#if defined(_WIN32) && defined(CVDK_STDCALL)
#define CVDK_CALL __stdcall
#elif defined(_WIN32)
#define CVDK_CALL __cdecl
#else
#define CVDK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Parameters of one DKIM signature. Filled by the host before DKIM_Sign; the strings are
 * NUL-terminated heap strings (malloc) owned by the record. */
typedef struct DKIM_OPTIONS {
    char* domain;          /* d= */
    char* selector;        /* s= */
    char* signature;       /* b=, base64 without white space (verifying side only) */
    int32_t bodyRelaxed;   /* 1 = relaxed body canonicalization, anything else simple */
    int32_t headerRelaxed; /* 1 = relaxed header canonicalization, anything else simple */
    int32_t useSha256;     /* non-zero = rsa-sha256, 0 = rsa-sha1 */
    char* bodyHash;        /* bh= (verifying side only) */
    char* headerList;      /* h=, names separated by ':'; NULL lets the signer choose */
    char* identity;        /* i=; NULL or empty writes no i= tag */
    int32_t bodyLength;    /* l=; negative = whole body */
} DKIM_OPTIONS;

/* Verdicts of DKIM_Verify and of a VERIFY command. */
enum {
    VerifyPolicyViolation = -9,  /* unsigned, but the sender's policy wants a signature */
    VerifyNoSignatureField = -8, /* the DKIM-Signature field could not be taken out */
    VerifyNoKeyText = -7,        /* the key lookup gave no text at all */
    VerifyBadSignature = -6,     /* the signature does not verify under the key */
    VerifyBodyHashMismatch = -5, /* the body hash differs from bh= */
    VerifyKeyRevoked = -4,       /* the key record has no p= value, or an empty one */
    VerifyIdentityMismatch = -3, /* the key's g= pattern does not admit the identity */
    VerifyPermError = -2,        /* no key record (or no user policy record) */
    VerifyTempError = -1,        /* a DNS lookup failed temporarily */
    VerifyUnusable = 0,          /* malformed signature field, or undecodable b= or p= */
    VerifyPass = 1,              /* the signature verifies */
    VerifyNeutral = 2            /* no verdict: unsigned without objecting policy, or a test key */
};

/* Host entry points. CV_Initialize and CV_CleanUp ignore their arguments and return 1. */
int32_t CVDK_CALL CV_Initialize(void*, void*, void*, void*);
int32_t CVDK_CALL CV_CleanUp(void*, void*, void*, void*);

/* A reply buffer of this many bytes holds every reply of CV_Execute for a message with up to 168
 * fields that the signer's default header list names (From, Sender, Reply-To, Subject, Date,
 * Message-ID, To, Cc, the MIME, Resent-, reference and List- fields): the signature of a key of
 * up to 16384 bits, with DOMAIN and SELECTOR of up to 253 bytes, an IDENTITY of up to 320 bytes
 * and any MAXLENGTH. h= names each such field of the message once, so a message with more of
 * them may need more room; a SIGN whose reply does not fit returns 0 and leaves the message file
 * as it was. A VERIFY reply needs at most 20 bytes, its NUL included. cvdomainkeys(3) works the
 * size out. */
#define CVDK_REPLY_SIZE 8192

/* Runs one request, a text of tagged parameters such as "<DOMAIN>example.com</DOMAIN>" in any
 * order (the first of each tag counts; only COMMAND and FILENAME must be written in capitals):
 *   COMMAND       SIGN or VERIFY, exactly
 *   FILENAME      the message file's path, at most 259 bytes; CR LF text
 *   DOMAIN        SIGN: the signing domain, d=; VERIFY: the sender's domain
 *   SELECTOR      SIGN: the selector, s=; with DOMAIN it names the key record
 *                 SELECTOR._domainkey.DOMAIN
 *   KEYFILE       SIGN: the path of the PEM file of the RSA private key (at least 1024 bits)
 *   IDENTITY      SIGN, optional: i=, printable text without blanks or ';' whose part after
 *                 the last '@' is DOMAIN or a subdomain of it
 *   MAXLENGTH     SIGN, optional: l=, how many bytes of the canonical body are signed
 *   ALGORITHM     SIGN, optional: rsa-sha256 (the default) or rsa-sha1
 *   HEADER-CANON  SIGN, optional: simple (the default) or relaxed
 *   BODY-CANON    SIGN, optional: simple (the default) or relaxed
 *   SENDER        VERIFY: the sender's address (may be empty, never missing)
 * DOMAIN, SELECTOR, IDENTITY and SENDER lose blanks and line breaks at both ends; a control byte
 * left inside refuses the request. SIGN puts the new DKIM-Signature field in front of the message
 * in the file, in one step, and replies "<SIGNATURE>field</SIGNATURE>"; VERIFY checks the first
 * signature and replies "<RESULT>n</RESULT>" with a verdict above. The reply buffer, of
 * *replySize bytes (CVDK_REPLY_SIZE, within the bounds it states), receives that reply or stays
 * empty; an empty reply means the message file is as it was. Returns 1 when an engine ran, 0
 * when the request could not be carried out (no such file, an unknown command, a refused
 * parameter, a signature that does not fit the reply). */
int32_t CVDK_CALL CV_Execute(const char* request, void* unused, char* reply, uint32_t* replySize);

/* Signs a NUL-terminated CR LF message. On 1, *out receives the whole DKIM-Signature field with
 * its final CR LF, to be released with free(); on 0, *out is not written. options->headerList may
 * be filled and options->bodyLength normalised. */
int32_t CVDK_CALL DKIM_Sign(DKIM_OPTIONS* options, const char* message, const void* privateKeyPem,
                            char** out);

/* Verifies the first DKIM-Signature field of a NUL-terminated CR LF message against DNS, or,
 * unsigned, the signing policy of domain and sender. Returns a verdict above. */
int32_t CVDK_CALL DKIM_Verify(const char* message, const char* domain, const char* sender);

#ifdef __cplusplus
}
#endif
