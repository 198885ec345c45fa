# Set-up and everyday commands. Each target installs what is missing first.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: bootstrap configure build test demo asan tsan fuzz clean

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

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

fuzz:
	$(MAKE) build PRESET=fuzz

clean:
	rm -rf build
