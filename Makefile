# Set-up and everyday commands. Each target installs what is missing first.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build test demo package asan tsan fuzz clean

bootstrap:
	bash scripts/bootstrap.sh

configure: bootstrap
	cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

demo: build
	bash scripts/demo.sh build/$(PRESET)

# Debian packages (zentu, zentu-backend, zentu-dev) in build/$(PRESET)/packages/.
package: build
	cmake --build --preset $(PRESET) --target package

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

fuzz:
	$(MAKE) build PRESET=fuzz

clean:
	rm -rf build
