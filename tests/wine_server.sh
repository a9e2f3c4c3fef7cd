#!/bin/sh
# Keeps one Wine server up for the whole Windows test run: wine_server.sh WINE start|stop.
# Left to itself, the server exits a few seconds after its last program; a program started
# just as it exits, or while another first makes the prefix, can fail before it runs a line.
set -u
wine=$1
server=$(dirname "$(command -v "$wine")")/wineserver
command -v "$server" >/dev/null 2>&1 || server=wineserver
case $2 in
  start)
    # Makes the prefix (or brings it up to date) before any test starts a program in it.
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    # The server that program started goes first: a second one would refuse to start.
    "$server" -w
    "$server" -p </dev/null >/dev/null 2>&1 || exit 1
    # The system's own background programs start with the first program and stay as long as
    # the server: started here, away from the output of any test, which would otherwise stay
    # open (and the test runner wait for it) until the end of the run.
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    exit 0
    ;;
  stop)
    "$server" -k 2>/dev/null
    exit 0
    ;;
esac
exit 2
