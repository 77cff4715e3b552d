#!/usr/bin/perl
# arc_mail_dkim_peer.pl -- Mail::DKIM sealing and validating the ARC rows' messages, for
# comparison.
#
#   arc_mail_dkim_peer.pl DIR [--quick|--smoke]   prints one result per line, as arc_bench does
# The key record comes from DIR/key.txt through a resolver object answering from memory, handed
# to Mail::DKIM with Mail::DKIM::DNS::resolver(), so no query leaves the process. The new seal's
# cv= is copied from the hop's Authentication-Results field (Chain => 'ar'): Mail::DKIM does not
# validate the chain again when it seals.
use strict;
use warnings;
use Mail::DKIM::ARC::Signer;
use Mail::DKIM::ARC::Verifier;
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
die "usage: arc_mail_dkim_peer.pl DIR [--quick|--smoke]\n" unless defined $folder;
$mode //= '';
my $budget = $mode eq '--quick' ? 0.2 : $mode eq '--smoke' ? 0.01 : 1.0;
# t= of the module's sets (arc_bench.cpp), so that both sign the same tags.
my $seal_time = 1798000000;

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
    my ($run) = @_;
    $run->();
    my @samples;
    my $deadline = time() + $budget;
    while (@samples < 2000 && (@samples < 3 || time() < $deadline)) {
        my $start = time();
        $run->();
        push @samples, time() - $start;
    }
    @samples = sort { $a <=> $b } @samples;
    return $samples[int(@samples / 2)];
}

for my $size (qw(1k 100k)) {
    for my $case (['0sets', 1], ['2sets', 3]) {
        my ($stage, $hop) = @$case;
        my $message = slurp("$folder/arc-$stage-$size.eml");
        my $seal = sub {
            my $signer = Mail::DKIM::ARC::Signer->new(
                Algorithm => 'rsa-sha256', Chain => 'ar', Domain => 'bench.example',
                SrvId => "mx$hop.bench.example", Selector => 'perf', Key => $key,
                Timestamp => $seal_time);
            $signer->PRINT($message);
            $signer->CLOSE;
            die "Mail::DKIM does not seal arc-$stage-$size: " . ($signer->result_detail // '')
                . "\n" unless $signer->result eq 'sealed';
            $signer->as_string;
        };
        printf "arc-seal\t%s/%s\tmail-dkim\t%.9g\n", $size, $stage, median_seconds($seal);
        STDOUT->flush();
    }
    my $chain = slurp("$folder/arc-3hops-$size.eml");
    my $validate = sub {
        my $verifier = Mail::DKIM::ARC::Verifier->new();
        $verifier->PRINT($chain);
        $verifier->CLOSE;
        die "Mail::DKIM does not pass the module's chain: " . ($verifier->result_detail // '')
            . "\n" unless $verifier->result eq 'pass';
    };
    printf "arc-validate\t%s/3hops\tmail-dkim\t%.9g\n", $size, median_seconds($validate);
    STDOUT->flush();
}
