#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test Zelvan.
# Waits for the dpkg lock instead of failing when another apt run holds it.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  qt6-webengine-dev qt6-webchannel-dev qt6-multimedia-dev qt6-tools-dev
  gstreamer1.0-plugins-good gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-libav
  libopencv-dev nlohmann-json3-dev libssl-dev openssl
  libmosquitto-dev mosquitto mosquitto-clients libqrencode-dev zbar-tools
  ffmpeg libcpp-httplib-dev libcurl4-openssl-dev
  libpipewire-0.3-dev pipewire wireplumber pipewire-pulse
  libxcb1-dev libxcb-shm0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-res0-dev
  libjpeg-dev libpulse-dev pulseaudio pulseaudio-utils
  xvfb xserver-xorg-core xserver-xorg-video-dummy xauth openbox x11-utils x11-xserver-utils xdotool dbus dbus-x11 at-spi2-core python3-pyatspi espeak-ng
  fonts-liberation fonts-noto-color-emoji unzip zip systemd procps iproute2 imagemagick python3 xdg-utils
  lintian
  xclip
  qt6-wayland qt6-base-private-dev wayland-protocols libwayland-dev libwayland-bin
  sway wtype grim foot xwayland gnome-shell kwin-wayland xdg-desktop-portal libxkbcommon-dev
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
APT_OPTS=(-y -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
$SUDO apt-get "${APT_OPTS[@]}" update
$SUDO apt-get "${APT_OPTS[@]}" install --no-install-recommends "${missing[@]}"
