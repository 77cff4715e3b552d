// signature_parse.cpp -- reads a received DKIM-Signature field into a record.
