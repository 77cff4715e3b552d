// null_milter.c -- a milter that takes every message and changes nothing: the floor of what the
// milter protocol and libmilter cost per message, against which the real milters are measured.
//
// It asks for the same steps as a DKIM milter (connection, sender, header fields, body, end of
// message) so that every byte of the message crosses the socket, and keeps no state. With
// --no-reply it asks the MTA not to wait for an answer to any step before the end of the
// message, where the MTA offers that: the floor of a milter that needs one round trip, not one
// per header field and body chunk.
//   null_milter [--no-reply] unix:PATH | inet:PORT@127.0.0.1
#include <libmilter/mfapi.h>
#include <stdio.h>
#include <string.h>

static const unsigned long kNoReplySteps =
    SMFIP_NR_CONN | SMFIP_NR_HELO | SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_HDR | SMFIP_NR_EOH |
    SMFIP_NR_BODY | SMFIP_NOHELO | SMFIP_NORCPT | SMFIP_NOUNKNOWN | SMFIP_NODATA;
static unsigned long gNoReply = 0;  // the steps the MTA agreed to leave unanswered

static sfsistat Continue(unsigned long step) {
    return (gNoReply & step) != 0 ? SMFIS_NOREPLY : SMFIS_CONTINUE;
}

static sfsistat OnNegotiate(SMFICTX* context, unsigned long actions, unsigned long steps,
                            unsigned long unused2, unsigned long unused3,
                            unsigned long* wantActions, unsigned long* wantSteps,
                            unsigned long* wantMore, unsigned long* wantReserved) {
    (void)context;
    (void)unused2;
    (void)unused3;
    *wantActions = actions & (SMFIF_ADDHDRS | SMFIF_CHGHDRS);
    *wantSteps = steps & kNoReplySteps;
    *wantMore = 0;
    *wantReserved = 0;
    gNoReply = *wantSteps;  // the same for every connection from one MTA
    return SMFIS_CONTINUE;
}

static sfsistat OnConnect(SMFICTX* context, char* host, _SOCK_ADDR* address) {
    (void)context;
    (void)host;
    (void)address;
    return Continue(SMFIP_NR_CONN);
}

static sfsistat OnEnvelopeFrom(SMFICTX* context, char** arguments) {
    (void)context;
    (void)arguments;
    return Continue(SMFIP_NR_MAIL);
}

static sfsistat OnHeader(SMFICTX* context, char* name, char* value) {
    (void)context;
    (void)name;
    (void)value;
    return Continue(SMFIP_NR_HDR);
}

static sfsistat OnEndOfHeaders(SMFICTX* context) {
    (void)context;
    return Continue(SMFIP_NR_EOH);
}

static sfsistat OnBody(SMFICTX* context, unsigned char* chunk, size_t length) {
    (void)context;
    (void)chunk;
    (void)length;
    return Continue(SMFIP_NR_BODY);
}

static sfsistat OnEndOfMessage(SMFICTX* context) {
    (void)context;
    return SMFIS_CONTINUE;
}

int main(int argc, char* argv[]) {
    const int noReply = argc == 3 && strcmp(argv[1], "--no-reply") == 0;
    if (argc != 2 && !noReply) {
        fprintf(stderr, "usage: null_milter [--no-reply] SOCKET\n");
        return 2;
    }
    const char* socketName = argv[argc - 1];
    struct smfiDesc description = {0};
    description.xxfi_name = "null-milter";
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    description.xxfi_connect = OnConnect;
    description.xxfi_envfrom = OnEnvelopeFrom;
    description.xxfi_header = OnHeader;
    description.xxfi_eoh = OnEndOfHeaders;
    description.xxfi_body = OnBody;
    description.xxfi_eom = OnEndOfMessage;
    if (noReply) {
        description.xxfi_negotiate = OnNegotiate;
    }
    if (smfi_register(description) != MI_SUCCESS || smfi_setconn((char*)socketName) != MI_SUCCESS ||
        smfi_opensocket(1) != MI_SUCCESS) {
        fprintf(stderr, "null_milter: cannot listen on %s\n", socketName);
        return 1;
    }
    return smfi_main() == MI_SUCCESS ? 0 : 1;
}
