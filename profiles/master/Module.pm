package Archive::List;

use strict;
use warnings;
use Carp qw(croak);

our $VERSION = '1.04';

sub new {
    my ($class, %args) = @_;
    my $self = {
        path    => $args{path} || croak("path is required"),
        entries => [],
        verbose => $args{verbose} // 0,
    };
    return bless $self, $class;
}

sub add {
    my ($self, $name, $size) = @_;
    push @{ $self->{entries} }, { name => $name, size => $size };
    print "added $name ($size bytes)\n" if $self->{verbose};
    return scalar @{ $self->{entries} };
}

sub total {
    my ($self) = @_;
    my $sum = 0;
    $sum += $_->{size} for @{ $self->{entries} };
    return $sum;
}

sub names {
    my ($self) = @_;
    return sort map { $_->{name} } @{ $self->{entries} };
}

1;

__END__

=head1 NAME

Archive::List - keep a list of archive entries

=head1 SYNOPSIS

    my $list = Archive::List->new(path => 'backup.krx');
    $list->add('README', 1024);
    print $list->total, "\n";

=cut
