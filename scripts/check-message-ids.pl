#!/usr/bin/perl
# Fails when one message id is given at two places in src/: an id names one call site, and log overrides and
# readers of the logs rely on that. Follows every form the sources use to hand an id to a log call: a literal,
# a named constant, a parameter of a function or lambda (then each caller's argument, through further helpers),
# a field of a table struct (then each initialiser's value), "base + n" and "a ? b : c". An id expression it
# cannot follow is an error too, so that a new form is taught here instead of slipping past.
#   scripts/check-message-ids.pl [repository root]
use strict;
use warnings;

my $root = shift // '.';

# One message logged from branches of one function under the one id of that message: "file id" => places.
my %shared = (
    'src/common/update/packageextracter.cpp 613' => 2,    # the two catch clauses of the extraction
    'src/common/rest/userfeature.cpp 1835' => 2,          # addUser: every failure it does not answer otherwise
    'src/common/rest/userdirectoryfeature.cpp 1856' => 2, # getDirectoryById: an id out of range, or no row
);

# Ids that are not ours: "file expression". The engine kernel's records carry the engine's own ids.
my %forwarded = ('src/core/agent/coreenginekernel.cpp id' => 1);

# Computed offsets from a base id: "file expression" => how many ids from the base.
my %spans = ('src/core/services/migrationthread.cpp firstId + i' => 4); # one per process error of its table

my %text;   # file => sources with comments blanked and literals emptied, offsets and lines kept
my @errors;
our $via = '';  # the helper an id expression is handed to, for errors

sub sources
{
    my ($dir) = @_;
    opendir(my $dh, "$root/$dir") or die "cannot read $root/$dir: $!\n";
    my @entries = sort grep { !/^\./ } readdir $dh;
    closedir $dh;
    return map { -d "$root/$dir/$_" ? sources("$dir/$_") : /\.(?:cpp|h)$/ ? "$dir/$_" : () } @entries;
}

sub blank
{
    my ($s) = @_;
    $s =~ s/[^\n]/ /g;
    return $s;
}

sub masked
{
    my ($t) = @_;
    $t =~ s{(//[^\n]*|/\*.*?\*/|^[ \t]*\#(?:[^\n\\]|\\.)*)|(R"([^(\s]*)\(.*?\)\3")|("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')}
           { defined $1 ? blank($1) : defined $2 ? 'R"' . blank(substr($2, 2, -1)) . '"' : '"' . blank(substr($4, 1, -1)) . '"' }gmse;
    return $t;
}

# "file:line:column" of an offset.
sub place
{
    my ($file, $pos) = @_;
    my $head = substr($text{$file}, 0, $pos);
    my $line = ($head =~ tr/\n//) + 1;
    return "$file:$line:" . ($pos - rindex($head, "\n"));
}

# The arguments of the bracket at $open: ([text, offset]...), and the offset of its closing bracket.
sub arguments
{
    my ($t, $open) = @_;
    my ($depth, $start, @args) = (0, $open + 1);
    pos($t) = $open;
    while ($t =~ /\G[^(){}\[\],]*([(){}\[\],])/gc) {
        my $c = $1;
        my $at = pos($t) - 1;
        if ($c =~ /[({\[]/) {
            ++$depth;
        } elsif ($c eq ',') {
            if ($depth == 1) {
                push @args, [ substr($t, $start, $at - $start), $start ];
                $start = $at + 1;
            }
        } elsif (--$depth == 0) {
            push @args, [ substr($t, $start, $at - $start), $start ];
            @args = () if @args == 1 && $args[0][0] =~ /^\s*$/;
            return (\@args, $at);
        }
    }
    return ([], length $t);
}

sub trimmed
{
    my ($arg) = @_;
    my ($s, $at) = @$arg;
    $s =~ /^(\s*)/;
    $at += length $1;
    $s =~ s/^\s+|\s+$//g;
    return ($s, $at);
}

# The matching opening bracket of the closing one at $close.
sub opening
{
    my ($t, $close) = @_;
    my $depth = 0;
    for (my $i = $close; $i >= 0; --$i) {
        my $c = substr($t, $i, 1);
        ++$depth if $c =~ /[)}\]]/;
        --$depth if $c =~ /[({\[]/;
        return $i if $depth == 0;
    }
    return -1;
}

# A parameter declaration "type name" or "type name = default": its name.
sub declared_name
{
    my ($param) = @_;
    return $param =~ /^[\w:<>,\s]*?[\w>](?:\s+|\s*[*&]+\s*)(\w+)\s*(?:=.*)?$/s ? $1 : undef;
}

# The parameters of the list at $open: [declaration, name]. Commas of template arguments stay inside.
sub parameters
{
    my ($t, $open) = @_;
    my ($pieces) = arguments($t, $open);
    my @params;
    my $pending = '';
    for my $piece (@$pieces) {
        $pending .= ($pending eq '' ? '' : ',') . $piece->[0];
        next if ($pending =~ tr/<//) > ($pending =~ tr/>//);
        $pending =~ s/^\s+|\s+$//g;
        push @params, [ $pending, declared_name($pending) ];
        $pending = '';
    }
    return @params;
}

# The callables whose bodies enclose $pos, innermost first: [name, offset of its parameter list].
sub enclosing
{
    my ($file, $pos) = @_;
    my $t = $text{$file};
    my @found;
    my $depth = 0;
    for (my $i = $pos; $i >= 0; --$i) {
        my $c = substr($t, $i, 1);
        if ($c eq '}') {
            ++$depth;
        } elsif ($c eq '{') {
            if ($depth > 0) {
                --$depth;
                next;
            }
            my $head = substr($t, 0, $i);
            next unless $head =~ /\)\s*(?:(?:const|noexcept|override|final|mutable)\s*)*(?:->\s*[\w:<>*&\s]+?)?\s*$/;
            my $open = opening($t, $-[0]);
            next if $open < 0;
            my $before = substr($t, 0, $open);
            my $name;
            if ($before =~ /\]\s*$/) {
                my $bracket = opening($t, $-[0]);
                $name = $1 if substr($t, 0, $bracket) =~ /(\w+)\s*=\s*$/;
            } elsif ($before =~ /(\w+)\s*$/) {
                $name = $1;
            }
            next if !defined $name || $name =~ /^(?:if|for|while|switch|catch|return)$/;
            push @found, [ $name, $open ];
        }
    }
    return @found;
}

# Every place that gives the value of $expr at $pos in $file: [id, place, with "+n" for an offset from it].
sub resolve
{
    my ($file, $pos, $expr, $seen) = @_;
    $expr =~ s/^\(\s*(.*?)\s*\)$/$1/s;
    return ([ $expr, place($file, $pos) ]) if $expr =~ /^\d+$/;
    if ($expr =~ /^(.+?)\s*\?\s*(.+?)\s*:\s*(.+)$/s) {
        my ($a, $b) = ($2, $3);
        return (resolve($file, $pos, $a, $seen), resolve($file, $pos, $b, $seen));
    }
    if (exists $spans{"$file $expr"}) {
        my ($base) = $expr =~ /^(\w+)/;
        return map { my $r = $_; map { [ $r->[0] + $_, "$r->[1]+$_" ] } 0 .. $spans{"$file $expr"} - 1 }
            resolve($file, $pos, $base, $seen);
    }
    if ($expr =~ /^(.+?)\s*\+\s*(\d+)$/s) {
        my $offset = $2;
        return map { [ $_->[0] + $offset, "$_->[1]+$offset" ] } resolve($file, $pos, $1, $seen);
    }
    my $t = $text{$file};
    if ($expr =~ /^\w+$/) {
        for my $callable (enclosing($file, $pos)) {
            my ($name, $open) = @$callable;
            my @params = parameters($t, $open);
            my ($index) = grep { ($params[$_][1] // '') eq $expr } 0 .. $#params;
            next unless defined $index;
            return callers($file, $name, $open, $index, scalar @params, $seen);
        }
        if ($t =~ /\b(?:constexpr|const)\s+(?:static\s+)?(?:q?u?int(?:64|32)?|unsigned(?:\s+int)?)\s+\Q$expr\E\s*=\s*(\d+)\s*;/) {
            return ([ $1, place($file, $-[1]) ]);
        }
    }
    if ($expr =~ /^\w+\s*(?:\.|->)\s*(\w+)$/) {
        return initialisers($file, $1);
    }
    return () if $forwarded{"$file $expr"};
    push @errors, place($file, $pos) . ": cannot tell which message id '$expr' is$via";
    return ();
}

# The ids handed to parameter $index of callable $name by its callers.
sub callers
{
    my ($file, $name, $definition, $index, $count, $seen) = @_;
    return () if $seen->{"$file $definition $index"}++;
    my $head = substr($text{$file}, 0, $definition);
    my ($class) = $head =~ /(\w+)\s*::\s*\w+\s*$/;
    # A lambda is called where it is defined; a member function only where its class is known.
    my @files = $head =~ /\]\s*$/ ? ($file) : grep { !defined $class || $text{$_} =~ /\b$class\b/ } sort keys %text;
    my @found;
    for my $caller (@files) {
        my $t = $text{$caller};
        while ($t =~ /\b\Q$name\E\s*\(/g) {
            my $open = $+[0] - 1;
            next if $caller eq $file && $open == $definition;
            my ($args) = arguments($t, $open);
            # Defaults may stand in the header only: any call that reaches the id counts.
            next if @$args > $count || $index > $#$args;
            next if grep { defined declared_name((trimmed($_))[0]) } @$args; # a declaration
            my ($arg, $at) = trimmed($args->[$index]);
            local $via = " (handed to $name of $file)";
            push @found, resolve($caller, $at, $arg, { %$seen });
        }
    }
    return @found;
}

# The values of field $field in the initialisers of the struct of this file that declares it.
sub initialisers
{
    my ($file, $field) = @_;
    my $t = $text{$file};
    while ($t =~ /\bstruct\s+(?:\w+::)*(\w+)\s*\{/g) {
        my $type = $1;
        my ($members) = arguments($t, $+[0] - 1);
        my @fields = map { /(\w+)\s*(?:=[^;]*)?;\s*$/ ? $1 : () } split /(?<=;)/, join ',', map { $_->[0] } @$members;
        my ($index) = grep { $fields[$_] eq $field } 0 .. $#fields;
        next unless defined $index;
        my @found;
        while ($t =~ /\b\Q$type\E\s+\w+\s*(\[\s*\])?\s*=?\s*\{/g) {
            my $table = $1;
            my ($values) = arguments($t, $+[0] - 1);
            my @rows = $table ? map { [ arguments($t, (trimmed($_))[1]) ]->[0] } grep { $_->[0] =~ /\S/ } @$values : ($values);
            for my $row (@rows) {
                my ($value, $at) = trimmed($row->[$index]);
                push @found, resolve($file, $at, $value, {});
            }
        }
        return @found;
    }
    push @errors, "$file: no struct declares the message id field '$field'";
    return ();
}

my @files = sources('src');
for my $file (@files) {
    open(my $fh, '<', "$root/$file") or die "cannot read $root/$file: $!\n";
    local $/;
    $text{$file} = masked(<$fh>);
}

my %sites; # id => {place => 1}
for my $file (@files) {
    my $t = $text{$file};
    while ($t =~ /\b(VEK_LOG(?:_DUMP|_DEBUG|_INFO|_WARNING|_ERROR)?|\w*[lL]ogger\w*\s*(?:->|\.)\s*log|instance\(\)\s*->\s*log)\s*\(/g) {
        my ($kind, $open) = ($1, $+[0] - 1);
        my ($args) = arguments($t, $open);
        my $index = $kind =~ /^VEK_LOG_/ ? 0 : 1;
        next if $index > $#$args;
        my ($expr, $at) = trimmed($args->[$index]);
        $sites{ $_->[0] }{ $_->[1] } = 1 for resolve($file, $at, $expr, {});
    }
}

for my $id (sort { $a <=> $b } keys %sites) {
    my @places = sort keys %{ $sites{$id} };
    next if @places < 2;
    my @files = sort keys %{ { map { (split /:/)[0] => 1 } @places } };
    next if @files == 1 && ($shared{"$files[0] $id"} // 0) == @places;
    push @errors, "message id $id is given at " . join(', ', @places);
}

print STDERR "$_\n" for @errors;
if (@errors) {
    print STDERR "Each call site needs its own message id.\n";
    exit 1;
}
printf "%d message ids, each given at one place\n", scalar keys %sites;
