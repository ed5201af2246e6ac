#!/bin/sh
# Runs a test in a network namespace of its own that has only loopback, so that nothing the test
# starts reaches another machine (plaveth maps its port on the internet gateway, which it looks
# for on every interface). As root the namespace is made directly, otherwise inside a user
# namespace; 77 (a skip) when neither can be made.
for how in "--net" "--user --map-root-user --net"; do
  # shellcheck disable=SC2086
  if unshare $how true 2>/dev/null; then
    exec unshare $how -- sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  fi
done
echo "isolated: cannot make a network namespace" >&2
exit 77
