#!/usr/bin/perl
# An independent client of the modem server: packs the 2192-byte request
# record and unpacks the answer with Perl's own pack/unpack and System V
# message calls, sharing nothing with the server's code or headers.
# Usage: perl_client.pl TYPE PID KIND SEQ COMMAND EXPECT [WAIT_SECONDS]
use strict;
use warnings;
use IPC::SysV qw(ftok IPC_NOWAIT);
use Time::HiRes qw(sleep time);

my ($type, $pid, $kind, $seq, $cmd, $expect, $wait) = @ARGV;
die "usage: $0 TYPE PID KIND SEQ COMMAND EXPECT [WAIT]\n" unless defined $expect;
$wait //= 15;
$pid = $$ if $pid eq 'self';
$SIG{USR2} = sub { };

my $request_q = msgget(ftok("/bin", ord('r')), 0) // die "request queue: $!\n";
my $answer_q = msgget(ftok("/bin", ord('s')), 0) // die "answer queue: $!\n";

# msg_type, pid, cmd_kind, reserved[8], seq, drop_matches, timeout_ticks, cmd[512], expect[1648]
my $record = pack("l l l a8 l l l a512 a1648", $type, $pid, $kind, "", $seq, 0, 0, $cmd, $expect);
length($record) == 2192 or die "record is " . length($record) . " bytes\n";
msgsnd($request_q, pack("l!", $type) . $record, 0) or die "msgsnd: $!\n";

open(my $pf, '<', '/var/at/tarnell.pid') or die "pid file: $!\n";
my $server = <$pf>;
close $pf;
kill 41, int($server);

my $want = $type == 4 ? $pid + 9 : $type;
my $deadline = time + $wait;
my $buf;
until (msgrcv($answer_q, $buf, 2192, $want, IPC_NOWAIT)) {
    if (time > $deadline) {
        print "no answer\n";
        exit 2;
    }
    sleep 0.02;
}
my ($mtype, $rest) = unpack("l! a*", $buf);
length($rest) == 2192 or die "answer is " . length($rest) . " bytes\n";
my ($t, $p, $k, $reserved, $s, $drop, $ticks, $result, $echo, $data, $pad, $end) =
    unpack("l l l a8 l l l l Z100 Z2049 a3 l", $rest);
print "mtype=$mtype\ntype=$t\npid=$p\nkind=$k\nseq=$s\nresult=$result\nexpect=$echo\ndata=$data\nend_word=$end\n";
