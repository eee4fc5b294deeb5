# Sourced by the demo scripts: demo_verdict NAME STATUS LOG TIMEOUT prints
# what QEMU's exit status STATUS says of the boot (LOG holds COM1) and exits
# 0 for the test kernel's PASS, 1 otherwise.
demo_verdict() {
  local name=$1 status=$2 log=$3 timeout_s=$4
  echo
  echo "----------------------------------------------------------------------"
  case $status in
    33) echo "$name: PASS: the test kernel ran and its checks held (QEMU exit 33)"; exit 0 ;;
    35) echo "$name: FAIL: the test kernel ran and reported: $(grep -a 'tk: FAIL' "$log" | tail -1 | tr -d '\r')" ;;
    124|137) echo "$name: FAIL: no result within ${timeout_s}s (the boot stopped or hangs; see the messages above)" ;;
    0)  echo "$name: FAIL: the machine reset or powered off before the test kernel reported (QEMU exit 0)" ;;
    *)  echo "$name: FAIL: QEMU exited with status $status" ;;
  esac
  exit 1
}
