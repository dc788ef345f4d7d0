interface ImportMetaEnv {
  readonly KS_RELEASE: boolean;
  readonly KS_MOCK: boolean;
}
