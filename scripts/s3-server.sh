#!/usr/bin/env bash
# Runs a single-node Ceph RADOS Gateway on this machine for tests and
# benchmarks of S3 remotes: one monitor, one OSD keeping its data with
# bluestore in a sparse file, and radosgw (beast) listening on 127.0.0.1.
# Every daemon runs in the foreground of a background job with its pid
# recorded; everything lives in one throwaway folder, so two gateways with
# different folders and ports can run side by side.
#
# usage: scripts/s3-server.sh start|stop|env|status
#   start   brings the gateway up, creates a user and a bucket, and prints
#           the `env` lines; fails with the daemons' logs when it does not
#           come up within LOM_S3_START_SECONDS (default 240)
#   stop    stops the daemons (TERM, then KILL after 15 s each) and removes
#           the folder
#   env     prints `export NAME=value` lines for LOM_S3_ENDPOINT,
#           LOM_S3_BUCKET, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY
#   status  exits 0 when every daemon of the folder is running
# Settings: LOM_S3_DIR (default /tmp/lom-s3), LOM_S3_PORT (gateway, default
# the first free port from 7480), LOM_S3_MON_PORT (monitor, default the
# first free port from 3300), LOM_S3_BUCKET (default lom-test),
# LOM_S3_OSD_GIB (size of the sparse OSD file, default 40).
# Needs Debian's ceph-mon, ceph-osd, radosgw and ceph-common (scripts/setup.sh
# installs them with LOM_WITH_S3=1); runs as root.
set -euo pipefail

dir="${LOM_S3_DIR:-/tmp/lom-s3}"
bucket="${LOM_S3_BUCKET:-lom-test}"
start_budget="${LOM_S3_START_SECONDS:-240}"

die() { echo "s3-server: $*" >&2; exit 1; }

port_free() { ! ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

first_free_port() {
  local p=$1
  while ! port_free "$p"; do p=$((p + 1)); done
  echo "$p"
}

pid_alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }

daemon_pid() { cat "$dir/pids/$1" 2>/dev/null || true; }

print_env() {
  [ -f "$dir/env" ] || die "no gateway in $dir (run: $0 start)"
  cat "$dir/env"
}

# Stops every daemon recorded in the folder, the gateway first and the
# monitor last (an OSD whose monitor is gone waits for it): TERM, then KILL
# when one is still running after 15 s.
stop_daemons() {
  local name pid deadline
  for name in rgw osd mon; do
    pid=$(daemon_pid "$name")
    pid_alive "$pid" || continue
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 15))
    while pid_alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    if pid_alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
}

show_logs() {
  local f
  for f in "$dir"/log/*.log "$dir"/log/*.out; do
    [ -f "$f" ] || continue
    echo "---- $f (last 30 lines)" >&2
    tail -n 30 "$f" >&2
  done
}

# Waits until `cmd...` succeeds, at most until the start deadline.
wait_for() {
  local what=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      show_logs
      stop_daemons
      die "$what did not come up within ${start_budget}s (logs above; folder $dir kept)"
    fi
    local name
    for name in mon osd rgw; do
      local pid
      pid=$(daemon_pid "$name")
      if [ -n "$pid" ] && ! pid_alive "$pid"; then
        show_logs
        stop_daemons
        die "the $name daemon exited while waiting for $what (logs above; folder $dir kept)"
      fi
    done
    sleep 0.5
  done
}

# `n` random bytes as hexadecimal digits.
random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

start() {
  for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool uuidgen curl ss; do
    command -v "$tool" >/dev/null || die "$tool is missing (install with LOM_WITH_S3=1 scripts/setup.sh)"
  done
  if [ -f "$dir/env" ] && pid_alive "$(daemon_pid rgw)"; then
    print_env
    return 0
  fi
  [ -e "$dir" ] && { stop_daemons; rm -rf "$dir"; }
  mkdir -p "$dir"/{mon,osd,rgw,run,log,pids}
  local port mon_port fsid osd_uuid conf access secret
  port="${LOM_S3_PORT:-$(first_free_port 7480)}"
  mon_port="${LOM_S3_MON_PORT:-$(first_free_port 3300)}"
  port_free "$port" || die "port $port is taken"
  port_free "$mon_port" || die "port $mon_port is taken"
  fsid=$(uuidgen)
  osd_uuid=$(uuidgen)
  conf="$dir/ceph.conf"
  deadline=$((SECONDS + start_budget))

  # Authentication is off, so every messenger mode must be plain crc: with
  # a secure mode asked for, the gateway keeps failing its first
  # authentication and never listens.
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public network = 127.0.0.0/8
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
ms bind msgr1 = false
ms cluster mode = crc
ms service mode = crc
ms client mode = crc
ms mon cluster mode = crc
ms mon service mode = crc
ms mon client mode = crc
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
mon max pg per osd = 500
osd crush chooseleaf type = 0
mgr initial modules =

[mon]
mon data = $dir/mon/\$cluster-\$id

[osd]
osd data = $dir/osd/\$cluster-\$id
osd objectstore = bluestore
bluestore block path = $dir/osd/\$cluster-\$id.block
osd memory target = 1073741824
osd max object name len = 256
osd max object namespace len = 64

[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$port
rgw data = $dir/rgw
rgw dns name = 127.0.0.1
EOF

  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >"$dir/log/mkfs.out" 2>&1 ||
    { show_logs; die "monmaptool failed"; }
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/mkfs.out" 2>&1 ||
    { show_logs; die "ceph-mon --mkfs failed"; }
  ceph-mon -c "$conf" -i a -f >"$dir/log/mon.out" 2>&1 &
  echo $! >"$dir/pids/mon"
  wait_for "the monitor" timeout 10 ceph -c "$conf" mon stat

  local osd_id
  osd_id=$(timeout 30 ceph -c "$conf" osd new "$osd_uuid" 2>>"$dir/log/mkfs.out") || { show_logs; stop_daemons; die "ceph osd new failed"; }
  mkdir -p "$dir/osd/ceph-$osd_id"
  truncate -s "${LOM_S3_OSD_GIB:-40}G" "$dir/osd/ceph-$osd_id.block"
  ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/mkfs.out" 2>&1 ||
    { show_logs; stop_daemons; die "ceph-osd --mkfs failed"; }
  ceph-osd -c "$conf" -i "$osd_id" -f >"$dir/log/osd.out" 2>&1 &
  echo $! >"$dir/pids/osd"
  wait_for "the OSD" bash -c "timeout 10 ceph -c '$conf' osd dump 2>/dev/null | grep -q '^osd.$osd_id up'"

  radosgw -c "$conf" -n client.rgw.a -f >"$dir/log/rgw.out" 2>&1 &
  echo $! >"$dir/pids/rgw"
  wait_for "the gateway" curl -fsS -o /dev/null "http://127.0.0.1:$port/"

  access=$(random_hex 10 | tr a-f A-F)
  secret=$(random_hex 20)
  timeout 60 radosgw-admin -c "$conf" -n client.rgw.a user create --uid=lom --display-name=lom \
    --access-key="$access" --secret-key="$secret" >"$dir/log/user.out" 2>&1 ||
    { show_logs; stop_daemons; die "radosgw-admin user create failed"; }
  # The bucket, made with curl's own SigV4 signing (the gateway wants the
  # payload hash header, here the hash of the empty body).
  local code
  code=$(curl -sS -o "$dir/log/bucket.out" -w '%{http_code}' -X PUT \
    --aws-sigv4 "aws:amz:us-east-1:s3" --user "$access:$secret" \
    -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
    "http://127.0.0.1:$port/$bucket") || true
  [ "$code" = 200 ] || { show_logs; stop_daemons; die "creating bucket $bucket failed (HTTP $code)"; }

  umask 077
  cat >"$dir/env" <<EOF
export LOM_S3_ENDPOINT=http://127.0.0.1:$port
export LOM_S3_BUCKET=$bucket
export AWS_ACCESS_KEY_ID=$access
export AWS_SECRET_ACCESS_KEY=$secret
EOF
  echo "s3-server: gateway up on 127.0.0.1:$port after ${SECONDS}s (folder $dir)" >&2
  print_env
}

stop() {
  [ -d "$dir" ] || return 0
  stop_daemons
  rm -rf "$dir"
}

status() {
  local name
  for name in mon osd rgw; do
    pid_alive "$(daemon_pid "$name")" || { echo "s3-server: $name is not running" >&2; return 1; }
  done
  echo "s3-server: running in $dir" >&2
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  status) status ;;
  *) echo "usage: $0 start|stop|env|status" >&2; exit 2 ;;
esac
