#!/initbin/sh
# The guest's first process. It loads the modules the initramfs carries (in
# the order the host worked out from their dependencies), mounts the host's
# /usr read-only and the exchange folder over 9p, brings up the one network
# card, runs the checks from the exchange folder and powers the guest off.
# A guest booted with vkc.probe only says it is up: the host's test of
# whether this kernel boots under KVM.
export PATH=/initbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# What bash's process substitution and "-" paths use.
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
case " $(cat /proc/cmdline) " in
*" vkc.probe "*)
    echo "vantry-guest-up"
    poweroff -f ;;
esac
for module in $(cat /modules/order); do
    insmod "/modules/$module.ko" || echo "vantry-guest: insmod $module failed"
done
mount -t tmpfs -o mode=1777 tmp /tmp
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,ro usr /usr ||
    echo "vantry-guest: the host's /usr could not be mounted"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=none exchange /x ||
    echo "vantry-guest: the exchange folder could not be mounted"
. /x/guest.conf
ip link set lo up
ip addr add "$GUEST_ADDRESS/24" dev eth0
ip link set eth0 up
export PATH=/usr/sbin:/usr/bin:/initbin HOME=/root TZ=UTC LANG=C.UTF-8
if [ -x /usr/bin/bash ]; then
    /usr/bin/bash /x/checks.sh >/x/guest.log 2>&1
else
    echo "FAIL guest tools: no /usr/bin/bash from the host's /usr" >>/x/results.txt
fi
echo "vantry-guest-done"
sync
poweroff -f
