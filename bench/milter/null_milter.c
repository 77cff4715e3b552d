// null_milter.c -- a milter that takes every message and changes nothing: the floor of what the
// milter protocol and libmilter cost per message, against which the real milters are measured.
//
// It asks for the same steps as a DKIM milter (connection, sender, header fields, body, end of
// message) so that every byte of the message crosses the socket, and keeps no state.
//   null_milter inet:PORT@127.0.0.1
#include <libmilter/mfapi.h>
#include <stdio.h>

static sfsistat OnConnect(SMFICTX* context, char* host, _SOCK_ADDR* address) {
    (void)context;
    (void)host;
    (void)address;
    return SMFIS_CONTINUE;
}

static sfsistat OnEnvelopeFrom(SMFICTX* context, char** arguments) {
    (void)context;
    (void)arguments;
    return SMFIS_CONTINUE;
}

static sfsistat OnHeader(SMFICTX* context, char* name, char* value) {
    (void)context;
    (void)name;
    (void)value;
    return SMFIS_CONTINUE;
}

static sfsistat OnBody(SMFICTX* context, unsigned char* chunk, size_t length) {
    (void)context;
    (void)chunk;
    (void)length;
    return SMFIS_CONTINUE;
}

static sfsistat OnEndOfMessage(SMFICTX* context) {
    (void)context;
    return SMFIS_CONTINUE;
}

int main(int argc, char* argv[]) {
    if (argc != 2) {
        fprintf(stderr, "usage: null_milter SOCKET\n");
        return 2;
    }
    struct smfiDesc description = {0};
    description.xxfi_name = "null-milter";
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    description.xxfi_connect = OnConnect;
    description.xxfi_envfrom = OnEnvelopeFrom;
    description.xxfi_header = OnHeader;
    description.xxfi_body = OnBody;
    description.xxfi_eom = OnEndOfMessage;
    if (smfi_register(description) != MI_SUCCESS || smfi_setconn(argv[1]) != MI_SUCCESS ||
        smfi_opensocket(1) != MI_SUCCESS) {
        fprintf(stderr, "null_milter: cannot listen on %s\n", argv[1]);
        return 1;
    }
    return smfi_main() == MI_SUCCESS ? 0 : 1;
}
