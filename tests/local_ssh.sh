#!/usr/bin/env bash
# A stand-in for ssh that makes this machine play any number of hosts, for the cluster tests:
# "ssh [options] HOST [--] COMMAND..." runs COMMAND with bash in $LOCAL_SSH_HOMES/HOST, which
# is that host's home folder, as sshd would run it in the login folder. Standard input and output
# pass through, so rsync over it works as over ssh.
set -euo pipefail
while [ $# -gt 0 ]; do
    case $1 in
        -[bcDEeFIiJLlmOopQRSWw]) shift 2 ;;  # ssh's options that take a value
        -*) shift ;;
        *) break ;;
    esac
done
host=$1
shift
[ "${1:-}" != "--" ] || shift
home=$LOCAL_SSH_HOMES/$host
mkdir -p "$home"
cd "$home"
# sshd sets the login shell in SHELL; GNU parallel runs each job with it on the host.
# LOCAL_SSH_SHELL, when set, replaces it: empty plays a host on which no job can start.
HOME=$home SHELL=${LOCAL_SSH_SHELL-/bin/bash} exec bash -c "$*"
