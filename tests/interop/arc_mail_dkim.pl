#!/usr/bin/perl
# arc_mail_dkim.pl -- Mail::DKIM's ARC signer and verifier, as a black-box peer of the ARC tests.
#
#   arc_mail_dkim.pl seal RECORDS KEYFILE DOMAIN SELECTOR AUTHSERV-ID < message > sealed
#   arc_mail_dkim.pl verify RECORDS < message      (prints "cv=RESULT")
#
# RECORDS is a file of "NAME<TAB>TXT" lines: the key records the verifier is answered with, by a
# resolver of this script's own, so that no query leaves the process.
use strict;
use warnings;

use Mail::DKIM::ARC::Signer;
use Mail::DKIM::ARC::Verifier;
use Mail::DKIM::DNS;
use Net::DNS;

package RecordsResolver;

sub new {
    my ($class, $path) = @_;
    my %records;
    open(my $in, '<', $path) or die "cannot read $path: $!";
    while (my $line = <$in>) {
        chomp $line;
        my ($name, $text) = split /\t/, $line, 2;
        $records{lc $name} = $text;
    }
    close $in;
    return bless { records => \%records, error => 'NOERROR' }, $class;
}

# The answer a name server holding only these records gives.
sub send {
    my ($self, $name, $type) = @_;
    $name =~ s/\.$//;
    my $packet = Net::DNS::Packet->new($name, $type, 'IN');
    $packet->header->qr(1);
    my $text = $self->{records}{lc $name};
    if (!defined $text || uc($type) ne 'TXT') {
        $packet->header->rcode('NXDOMAIN');
        $self->{error} = 'NXDOMAIN';
        return $packet;
    }
    # A TXT character string holds at most 255 bytes.
    my @strings = unpack('(A200)*', $text);
    $packet->push(answer => Net::DNS::RR->new(
        owner => $name, type => 'TXT', class => 'IN', ttl => 300, txtdata => \@strings));
    $self->{error} = 'NOERROR';
    return $packet;
}

sub errorstring { return $_[0]{error}; }

package main;

binmode STDIN;
binmode STDOUT;
my $mode = shift @ARGV // die "usage: $0 seal|verify RECORDS ...\n";
my $records = shift @ARGV // die "no RECORDS file\n";
Mail::DKIM::DNS::resolver(RecordsResolver->new($records));
my $message = do { local $/; <STDIN> };

if ($mode eq 'seal') {
    my ($keyFile, $domain, $selector, $authservId) = @ARGV;
    # Chain 'ar': the seal's cv= is the arc= result of the authserv-id's
    # Authentication-Results field, written when the message arrived.
    my $signer = Mail::DKIM::ARC::Signer->new(
        Algorithm => 'rsa-sha256',
        Domain    => $domain,
        Selector  => $selector,
        SrvId     => $authservId,
        KeyFile   => $keyFile,
        Chain     => 'ar',
    );
    $signer->PRINT($message);
    $signer->CLOSE;
    die "Mail::DKIM did not seal: " . ($signer->result_detail // 'no reason') . "\n"
        unless $signer->result eq 'sealed';
    print join('', map { "$_\r\n" } $signer->as_strings), $message;
} elsif ($mode eq 'verify') {
    my $verifier = Mail::DKIM::ARC::Verifier->new(Strict => 1);
    $verifier->PRINT($message);
    $verifier->CLOSE;
    print 'cv=', $verifier->result, "\n";
    print STDERR $verifier->result_detail, "\n";
} else {
    die "unknown mode $mode\n";
}
