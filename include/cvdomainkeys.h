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
 * - Any function may be called from several threads at once, on different messages; two SIGN
 *   requests for one message file take turns.
 * - Two environment variables stand in for the Windows DNS client and registry on other
 *   platforms: CVDK_DNS (system resolver, listed name servers, or zone:PATH) and
 *   CVDK_REGISTRY_FILE (a .reg export holding "DNS Lookup Flags").
 * See cvdomainkeys(3) for the requests, replies and verdicts in full. */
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

/* Runs one SIGN or VERIFY request (tagged text). The reply buffer, of *replySize bytes (at least
 * 1024), receives "<SIGNATURE>...</SIGNATURE>" or "<RESULT>n</RESULT>", or stays empty. Returns 1
 * when an engine ran, 0 when the request could not be carried out. */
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
