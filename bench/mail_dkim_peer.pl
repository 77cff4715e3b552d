#!/usr/bin/perl
# mail_dkim_peer.pl -- Mail::DKIM signing and verifying the table's messages, for comparison.
#
#   mail_dkim_peer.pl DIR [--quick|--smoke]   prints one result per line, as table_bench run does
# The key record comes from DIR/key.txt through a resolver object answering from memory, handed
# to Mail::DKIM with Mail::DKIM::DNS::resolver(), so no query leaves the process.
use strict;
use warnings;
use Mail::DKIM::Signer;
use Mail::DKIM::Verifier;
use Mail::DKIM::DNS;
use Net::DNS;
use Time::HiRes qw(time);

package LocalResolver;
our @ISA = ('Net::DNS::Resolver');
my $record;

sub answer {
    my ($self, $name, $type) = @_;
    my $packet = Net::DNS::Packet->new($name, $type || 'TXT', 'IN');
    $packet->header->qr(1);
    $packet->header->rcode('NOERROR');
    my @strings = unpack('(A200)*', $record);
    $packet->push(answer => Net::DNS::RR->new(name => $name, type => 'TXT', ttl => 300,
                                              txtdata => \@strings));
    return $packet;
}
sub send { my ($self, @question) = @_; return $self->answer(@question); }
sub query { my ($self, @question) = @_; return $self->answer(@question); }
sub search { my ($self, @question) = @_; return $self->answer(@question); }
sub bgsend { my ($self, @question) = @_; return $self->answer(@question); }
sub bgread { my ($self, $handle) = @_; return $handle; }
sub bgbusy { return 0; }

package main;

my ($folder, $mode) = @ARGV;
die "usage: mail_dkim_peer.pl DIR [--quick|--smoke]\n" unless defined $folder;
$mode //= '';
my $budget = $mode eq '--quick' ? 0.2 : $mode eq '--smoke' ? 0.01 : 1.0;

sub slurp {
    my ($path) = @_;
    open(my $in, '<:raw', $path) or die "cannot read $path\n";
    local $/;
    return scalar <$in>;
}

$record = slurp("$folder/key.txt");
Mail::DKIM::DNS::resolver(bless {}, 'LocalResolver');
my $key = Mail::DKIM::PrivateKey->load(File => "$folder/key.pem");

sub median_seconds {
    my ($run, $max_runs) = @_;
    $run->();
    my @samples;
    my $deadline = time() + $budget;
    while (@samples < $max_runs && (@samples < 3 || time() < $deadline)) {
        my $start = time();
        $run->();
        push @samples, time() - $start;
    }
    @samples = sort { $a <=> $b } @samples;
    return $samples[int(@samples / 2)];
}

for my $size (qw(1k 100k 10m)) {
    my $message = slurp("$folder/msg-$size.eml");
    my $max_runs = length($message) >= 1024 * 1024 ? 30 : 2000;
    for my $canon (qw(simple relaxed)) {
        my $signed = slurp("$folder/signed-$size-$canon.eml");
        my $sign = sub {
            my $signer = Mail::DKIM::Signer->new(
                Algorithm => 'rsa-sha256', Method => "$canon/$canon", Domain => 'bench.example',
                Selector => 'perf', Key => $key,
                Headers => 'from:to:cc:subject:date:message-id:mime-version:content-type');
            $signer->PRINT($message);
            $signer->CLOSE;
            $signer->signature->as_string;
        };
        my $verify = sub {
            my $verifier = Mail::DKIM::Verifier->new();
            $verifier->PRINT($signed);
            $verifier->CLOSE;
            die "Mail::DKIM does not verify the module's signature: " . $verifier->result_detail
                . "\n" unless $verifier->result eq 'pass';
        };
        printf "sign\t%s/%s\tmail-dkim\t%.9g\n", $size, $canon, median_seconds($sign, $max_runs);
        printf "verify\t%s/%s\tmail-dkim\t%.9g\n", $size, $canon,
            median_seconds($verify, $max_runs);
        STDOUT->flush();
    }
}
